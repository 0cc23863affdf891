// console_start: see app.h. The UART's handler reads the requests byte by
// byte; the console task, which may take the core lock and print, serves them.
#include "app.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "board/uart.h"

namespace {

constexpr unsigned kConsolePriority = 2;
constexpr uint32_t kConsoleStack = 1536;

// What the handler has read, and the request it hands to the task. A request
// that comes while the last is still served replaces it.
struct Console {
  KSem request;
  volatile uint8_t asked;  // 'c', 'd' or 'm'
  volatile unsigned mtu;   // with 'm'
  bool inMtu;              // the handler's state: within "m<digits>"
  unsigned digits;
};
Console console;

void post(uint8_t what) {
  console.asked = what;
  k_sem_give(&console.request);
}

// In the UART's handler.
void on_byte(uint8_t byte) {
  if (console.inMtu) {
    if (byte >= '0' && byte <= '9' && console.digits < 10000) {
      console.digits = console.digits * 10 + (byte - '0');
      return;
    }
    console.inMtu = false;
    if (byte == '\n' || byte == '\r') {
      console.mtu = console.digits;
      post('m');
    }
    return;
  }
  if (byte == 'c' || byte == 'd') post(byte);
  if (byte == 'm') {
    console.inMtu = true;
    console.digits = 0;
  }
}

void console_task(void *) {
  for (;;) {
    k_sem_take(&console.request, K_FOREVER);
    switch (console.asked) {
      case 'c': counters_summary(); break;
      case 'd': counters_details(); break;
      case 'm':
        if (!net_set_mtu(console.mtu))
          debug_printf("console: no MTU %u (576 to 1500)", console.mtu);
        break;
    }
  }
}

}  // namespace

void console_start() {
  k_sem_init(&console.request, 0);
  if (!k_task_create("console", console_task, nullptr, kConsoleStack, kConsolePriority)) {
    debug_printf("console: no room for the task");
    return;
  }
  uart_set_receiver(on_byte);
}
