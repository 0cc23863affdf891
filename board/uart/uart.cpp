// UART0: CMSDK APB UART registers (DATA, STATE, CTRL, INTSTATUS/INTCLEAR,
// BAUDDIV) at 0x40004000; receive interrupt on external interrupt 0.
#include "board/uart.h"

#include "board/cortexm.h"

namespace {

constexpr uint32_t kBase = 0x40004000;
constexpr uint32_t kData = kBase + 0x00;
constexpr uint32_t kState = kBase + 0x04;  // bit 0: TX buffer full, bit 1: RX buffer full
constexpr uint32_t kCtrl = kBase + 0x08;   // bit 0: TX enable, 1: RX enable, 3: RX interrupt enable
constexpr uint32_t kIntClear = kBase + 0x0C;  // write 1 to clear: bit 1 RX, bit 3 RX overrun
constexpr uint32_t kBaudDiv = kBase + 0x10;   // at least 16
constexpr uint32_t kStateTxFull = 1u << 0;
constexpr uint32_t kStateRxFull = 1u << 1;
constexpr uint32_t kStateRxOverrun = 1u << 3;
constexpr uint32_t kCtrlTx = 1u << 0;
constexpr uint32_t kCtrlRx = 1u << 1;
constexpr uint32_t kCtrlRxInterrupt = 1u << 3;
constexpr uint32_t kIntRx = 1u << 1;
constexpr uint32_t kIntRxOverrun = 1u << 3;
constexpr unsigned kRxIrq = 0;
constexpr uint32_t kClockHz = 25000000;
constexpr uint32_t kBaud = 115200;
// A byte leaves in under 100 us at 115200 baud; this bounds the wait for room
// to several milliseconds of a 25 MHz core, so a stuck transmitter cannot hang
// a fault report.
constexpr unsigned kTxSpinLimit = 100000;

struct Uart {
  UartReceiver receiver;
};
Uart uart;

}  // namespace

using cortexm::reg;

extern "C" void uart_init(void) {
  reg(kBaudDiv) = kClockHz / kBaud;
  reg(kCtrl) = reg(kCtrl) | kCtrlTx;
}

extern "C" void uart_write(const char *data, unsigned len) {
  for (unsigned i = 0; i < len; ++i) {
    for (unsigned spin = 0; (reg(kState) & kStateTxFull) && spin < kTxSpinLimit; ++spin) {
    }
    reg(kData) = static_cast<uint8_t>(data[i]);
  }
}

extern "C" void uart_set_receiver(UartReceiver receiver) {
  uart.receiver = receiver;
  reg(kCtrl) = reg(kCtrl) | kCtrlRx | kCtrlRxInterrupt;
  cortexm::irq_enable(kRxIrq, cortexm::kPriorityDevice);
}

extern "C" void uart0_rx_handler(void) {
  // Clear first: a byte that arrives while the callback runs raises it again.
  reg(kIntClear) = kIntRx | kIntRxOverrun;
  while (reg(kState) & kStateRxFull) {
    uint8_t byte = static_cast<uint8_t>(reg(kData));
    if (uart.receiver) uart.receiver(byte);
  }
  if (reg(kState) & kStateRxOverrun) reg(kState) = kStateRxOverrun;  // write 1 clears the flag
}
