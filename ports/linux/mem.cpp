// Memory services of the Linux port.
#include <cstring>

#include "stack/stack.h"

namespace stk {

void mmZeroInit(void *p, uint32_t size) { std::memset(p, 0, size); }

}  // namespace stk
