// The multipart/form-data parser of the CGI handlers: splits a request body into
// its parts in place. See inc/tools/formsplitm.h for the contract.
//
// Every search and every write stays inside the buflen bytes the caller passed:
// the body need not be followed by a zero byte, and a truncated body is rejected
// with -1 wherever it ends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack/stack.h"
#include "tools/formsplitm.h"

namespace formsplitm {

// Returns the offset of the first place where the zero-terminated terminator lies
// wholly inside the first buflen bytes of buffer, or -1 when there is none or
// buflen is shorter than the terminator. An empty terminator is found at offset 0.
// A zero byte in the buffer never matches, as the terminator holds none; this is
// the same answer as comparing the terminator at every offset in turn.
//
// The data search over an upload is the hot path, so candidates for the first
// byte come from memchr and the last byte is checked before the rest. The client
// picks the boundary, so nothing here may be steerable into more than one
// comparison per buffer byte per terminator byte: no skip tables.
//
// Not part of the public header; it has external linkage only so that the unit
// tests can compare it with a plain search.
int myscan(const char *buffer, const char *terminator, int buflen) {
  const size_t tlen = strlen(terminator);
  if (buflen < 0 || static_cast<size_t>(buflen) < tlen) return -1;
  if (tlen == 0) return 0;
  const char *p = buffer;
  const char *const lastp = buffer + (static_cast<size_t>(buflen) - tlen);
  while (p <= lastp) {
    p = static_cast<const char *>(memchr(p, terminator[0], static_cast<size_t>(lastp - p) + 1));
    if (p == nullptr) return -1;
    if (p[tlen - 1] == terminator[tlen - 1]) {
      size_t k = 1;
      while (k + 1 < tlen && p[k] == terminator[k]) ++k;
      if (k + 1 >= tlen) return static_cast<int>(p - buffer);
    }
    ++p;
  }
  return -1;
}

}  // namespace formsplitm

using formsplitm::myscan;

extern "C" int formSplitMultiVars(char *buffer, int buflen, CGIPARSEREC *recs, int maxrecs) {
  if (buffer == nullptr || recs == nullptr || buflen < 2 || maxrecs < 1) return -1;
  stk::mmZeroInit(recs, static_cast<uint32_t>(maxrecs) * sizeof(CGIPARSEREC));
  if (buffer[0] != '-' || buffer[1] != '-') return -1;

  // The boundary line, made a string in place, is what ends each part's data.
  const int divlen = myscan(buffer, CGI_CRLF, buflen);
  if (divlen <= 2) return -1;
  const char *const divider = buffer;
  buffer[divlen] = '\0';
  buffer += divlen + 2;
  buflen -= divlen + 2;

  int numrecs = 0;
  for (;;) {
    int i = myscan(buffer, CGI_CRLF, buflen);
    if (i < 0) return -1;
    if (i > 0) {
      // A header line of i characters, followed by its line end. The names are
      // compared only when the line is long enough to hold them, so nothing is
      // read past a short line at the very end of the body.
      if (i >= 20 && memcmp(buffer, "Content-Disposition:", 20) == 0) {
        char *tstr = buffer + 20;
        char *tmark = tstr;
        int tlen = i - 20;
        while (tlen > 0) {
          char c = *tstr++;
          --tlen;
          if (c == ' ' || c == ';') {
            tmark = tstr;
          } else if (c == '=') {
            tstr[-1] = '\0';
            // The value is the quoted text; anything before the opening quote is
            // skipped. tmark is left alone, so an unquoted value keeps the name.
            char *tmarkv = nullptr;
            for (;;) {
              if (tlen == 0) return -1;
              c = *tstr++;
              --tlen;
              if (c == '"') {
                if (tmarkv != nullptr) break;
                tmarkv = tstr;
              }
            }
            tstr[-1] = '\0';
            if (strcmp(tmark, "name") == 0) {
              recs[numrecs].Name = tmarkv;
            } else if (strcmp(tmark, "filename") == 0) {
              recs[numrecs].Filename = tmarkv;
            }
          }
        }
      } else if (i >= 13 && memcmp(buffer, "Content-Type:", 13) == 0) {
        char *tstr = buffer + 13;
        while (*tstr == ' ') ++tstr;  // stops at the line's carriage return at the latest
        buffer[i] = '\0';
        recs[numrecs].Type = tstr;
      }
      buffer += i + 2;
      buflen -= i + 2;
      continue;
    }

    // The empty line: the data follows, up to the first boundary text, which must
    // come right after a line end. Every part needs a name parameter; the record
    // of a part starts zero-filled, so its Name tells whether one was seen.
    if (recs[numrecs].Name == nullptr) return -1;
    buffer += 2;
    buflen -= 2;
    i = myscan(buffer, divider, buflen);
    if (i <= 1) return -1;
    if (buffer[i - 2] != '\r' || buffer[i - 1] != '\n') return -1;
    buffer[i - 2] = '\0';
    recs[numrecs].Data = buffer;
    recs[numrecs].DataSize = i - 2;
    if (++numrecs == maxrecs) return numrecs;

    // Past the boundary text. The search matched only up to a zero byte in the
    // boundary line, if it holds one, so the full line may not fit in what is left.
    if (divlen > buflen - i) return -1;
    buffer += i + divlen;
    buflen -= i + divlen;
    i = myscan(buffer, CGI_CRLF, buflen);
    if (i == 2) return (buffer[0] == '-' && buffer[1] == '-') ? numrecs : -1;
    if (i != 0) return -1;
    buffer += 2;
    buflen -= 2;
  }
}
