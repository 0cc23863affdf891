// Buffers for received frames; see lwipport/frames.h.
#include "lwipport/frames.h"

#include "lwip/pbuf.h"

extern "C" struct pbuf *lwipport_frame_buffer(u16_t len) {
  struct pbuf *p = pbuf_alloc(PBUF_RAW, len, PBUF_POOL);
  if (p == nullptr && len <= LWIPPORT_SHORT_FRAME) p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
  return p;
}
