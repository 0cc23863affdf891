// A slow, plain model of the multipart parser for the tests and the fuzz target:
// every search tries every offset with strncmp, positions are indices into the
// body, and every step is written out as the parser's contract states it. The
// real parser must agree with it on every input: same result, same records, same
// bytes written.
#ifndef TESTS_FORMSPLIT_REF_H
#define TESTS_FORMSPLIT_REF_H

#include <cstring>

#include "tools/formsplitm.h"

namespace formsplitm {
// The parser's own search routine; it is not in the public header.
int myscan(const char *buffer, const char *terminator, int buflen);
}  // namespace formsplitm

namespace formsplit_ref {

// First offset where term lies wholly inside buf[0, len), or -1.
inline int NaiveScan(const char *buf, const char *term, int len) {
  const int tl = static_cast<int>(std::strlen(term));
  for (int k = 0; k <= len - tl; ++k)
    if (std::strncmp(buf + k, term, tl) == 0) return k;
  return -1;
}

// The model parser; same contract as formSplitMultiVars().
inline int Split(char *body, int len, CGIPARSEREC *recs, int maxrecs) {
  if (body == nullptr || recs == nullptr || len < 2 || maxrecs < 1) return -1;
  std::memset(recs, 0, sizeof(CGIPARSEREC) * maxrecs);
  if (body[0] != '-' || body[1] != '-') return -1;
  const int divlen = NaiveScan(body, "\r\n", len);
  if (divlen <= 2) return -1;
  body[divlen] = 0;
  const char *divider = body;

  int pos = divlen + 2;  // parse position; len - pos bytes are left
  int n = 0;
  bool named = false;
  for (;;) {
    const int line = NaiveScan(body + pos, "\r\n", len - pos);
    if (line < 0) return -1;
    if (line > 0) {
      char *h = body + pos;
      if (line >= 20 && std::memcmp(h, "Content-Disposition:", 20) == 0) {
        int mark = 20;
        for (int k = 20; k < line; ++k) {
          if (h[k] == ' ' || h[k] == ';') {
            mark = k + 1;
          } else if (h[k] == '=') {
            h[k] = 0;
            int open = -1, close = -1;
            for (int q = k + 1; q < line; ++q) {
              if (h[q] != '"') continue;
              if (open < 0) {
                open = q;
              } else {
                close = q;
                break;
              }
            }
            if (close < 0) return -1;
            h[close] = 0;
            if (std::strcmp(h + mark, "name") == 0) {
              recs[n].Name = h + open + 1;
              named = true;
            } else if (std::strcmp(h + mark, "filename") == 0) {
              recs[n].Filename = h + open + 1;
            }
            k = close;
          }
        }
      } else if (line >= 13 && std::memcmp(h, "Content-Type:", 13) == 0) {
        int v = 13;
        while (v < line && h[v] == ' ') ++v;
        h[line] = 0;
        recs[n].Type = h + v;
      }
      pos += line + 2;
      continue;
    }
    if (!named) return -1;
    pos += 2;
    const int end = NaiveScan(body + pos, divider, len - pos);
    if (end < 2) return -1;
    if (body[pos + end - 2] != '\r' || body[pos + end - 1] != '\n') return -1;
    body[pos + end - 2] = 0;
    recs[n].Data = body + pos;
    recs[n].DataSize = end - 2;
    if (++n == maxrecs) return n;
    pos += end + divlen;
    if (pos > len) return -1;
    const int next = NaiveScan(body + pos, "\r\n", len - pos);
    if (next == 2) return (body[pos] == '-' && body[pos + 1] == '-') ? n : -1;
    if (next != 0) return -1;
    pos += 2;
    named = false;
  }
}

}  // namespace formsplit_ref

#endif  // TESTS_FORMSPLIT_REF_H
