// What tests set in the Linux port and read from it: injected failures, the IPv6
// and time-scale switches, the call trace, the counters, and the reset that
// forgets all of it.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "debuglog.h"
#include "faults.h"
#include "handles.h"
#include "lasting.h"
#include "linuxport/control.h"
#include "pool.h"
#include "port/control.h"
#include "trace.h"

namespace linuxport {
namespace {

constexpr int kCalls = static_cast<int>(linuxport::Call::kFdSelect) + 1;

struct Control {
  std::atomic<int> failAt[kCalls] = {};
  std::atomic<bool> ipv6{true};
  std::atomic<int> timeScale{1};
  std::atomic<bool> tracing{false};
  std::mutex traceMutex;
  std::vector<std::string> traceLines;  // guarded by traceMutex
};

Control &control() { return lasting<Control>(); }

}  // namespace

bool injectedFailure(linuxport::Call call) {
  std::atomic<int> &at = control().failAt[static_cast<int>(call)];
  return at.load(std::memory_order_relaxed) > 0 && at.fetch_sub(1) == 1;
}

bool ipv6Available() { return control().ipv6.load(); }

int timeScale() { return control().timeScale.load(std::memory_order_relaxed); }

bool tracing() { return control().tracing.load(std::memory_order_relaxed); }

void traceLine(std::string line) {
  Control &c = control();
  std::lock_guard<std::mutex> lock(c.traceMutex);
  c.traceLines.push_back(std::move(line));
}

}  // namespace linuxport

namespace linuxport {

void reset() {
  linuxport::Control &c = linuxport::control();
  linuxport::closeAllHandles();
  linuxport::resetPool();
  for (auto &at : c.failAt) at.store(0);
  c.ipv6.store(true);
  c.timeScale.store(1);
  c.tracing.store(false);
  {
    std::lock_guard<std::mutex> lock(c.traceMutex);
    c.traceLines.clear();
  }
  linuxport::resetDebugLog();
}

void failCall(Call call, int nth) {
  linuxport::control().failAt[static_cast<int>(call)].store(nth);
}

void setIpv6Available(bool available) { linuxport::control().ipv6.store(available); }

void setTimeScale(int divisor) { linuxport::control().timeScale.store(divisor < 1 ? 1 : divisor); }

void setTracing(bool on) { linuxport::control().tracing.store(on); }

std::vector<std::string> trace() {
  linuxport::Control &c = linuxport::control();
  std::lock_guard<std::mutex> lock(c.traceMutex);
  return c.traceLines;
}

int openHandles() { return linuxport::openHandleCount(); }

int outstandingBuffers() { return linuxport::outstandingBufferCount(); }

int badHandleUses() { return linuxport::badHandleCount(); }

int badBufferFrees() { return linuxport::badFreeCount(); }

}  // namespace linuxport

namespace port {

// Linux keeps no pools of the port's: only what the tasks hold and misuse.
Counters counters() {
  Counters c{};
  c.pbufsInUse = c.netbufsInUse = c.poolErrors = -1;
  c.framesDropped = c.connectionsRefused = -1;
  c.socketsOpen = linuxport::openHandleCount();
  c.buffersLent = linuxport::outstandingBufferCount();
  c.badBufferFrees = linuxport::badFreeCount();
  c.badHandleUses = linuxport::badHandleCount();
  return c;
}

}  // namespace port
