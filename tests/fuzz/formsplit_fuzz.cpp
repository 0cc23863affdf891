// libFuzzer target for the multipart parser. The first input byte picks maxrecs
// (1 to 4); the rest is the body, copied into a heap buffer of exactly its size so
// that AddressSanitizer faults on any access past buflen. Each input is also run
// through the plain model of the parser: both must give the same result, records
// and bytes, and every record of a success must lie inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../formsplit_ref.h"
#include "tools/formsplitm.h"

namespace {

constexpr int kMaxRecs = 4;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A string of the record must start inside the body and end there with a zero.
void CheckString(const char *s, const char *base, size_t n) {
  if (s == nullptr) return;
  Check(s >= base && s < base + n);
  Check(std::memchr(s, 0, static_cast<size_t>(base + n - s)) != nullptr);
}

// Where a record's pointer lies: its offset in the body, -1 for null, -2 outside.
long Offset(const char *p, const char *base, size_t n) {
  if (p == nullptr) return -1;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
  return a >= b && a - b <= n ? static_cast<long>(a - b) : -2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const int maxrecs = 1 + data[0] % kMaxRecs;
  const size_t n = size - 1;
  char *body = static_cast<char *>(std::malloc(n ? n : 1));
  char *model = static_cast<char *>(std::malloc(n ? n : 1));
  std::memcpy(body, data + 1, n);
  std::memcpy(model, data + 1, n);

  // Both record arrays start with the same pattern, so records that are not
  // written must stay the same too.
  CGIPARSEREC recs[kMaxRecs], mrecs[kMaxRecs];
  std::memset(recs, 0xA5, sizeof recs);
  std::memset(mrecs, 0xA5, sizeof mrecs);
  const int got = formSplitMultiVars(body, static_cast<int>(n), recs, maxrecs);
  const int want = formsplit_ref::Split(model, static_cast<int>(n), mrecs, maxrecs);

  Check(got == want);
  Check(std::memcmp(body, model, n) == 0);
  for (int r = 0; r < maxrecs; ++r) {
    Check(Offset(recs[r].Name, body, n) == Offset(mrecs[r].Name, model, n));
    Check(Offset(recs[r].Filename, body, n) == Offset(mrecs[r].Filename, model, n));
    Check(Offset(recs[r].Type, body, n) == Offset(mrecs[r].Type, model, n));
    Check(Offset(recs[r].Data, body, n) == Offset(mrecs[r].Data, model, n));
    Check(recs[r].DataSize == mrecs[r].DataSize);
  }
  if (got != -1) {
    Check(got >= 1 && got <= maxrecs);
    for (int r = 0; r < maxrecs; ++r) {
      const CGIPARSEREC &x = recs[r];
      if (r >= got) {
        Check(!x.Name && !x.Filename && !x.Type && !x.Data && x.DataSize == 0);
        continue;
      }
      Check(x.Name != nullptr && x.Data != nullptr && x.DataSize >= 0);
      CheckString(x.Name, body, n);
      CheckString(x.Filename, body, n);
      CheckString(x.Type, body, n);
      Check(x.Data >= body && x.Data + x.DataSize < body + n && x.Data[x.DataSize] == 0);
    }
  }
  std::free(model);
  std::free(body);
  return 0;
}
