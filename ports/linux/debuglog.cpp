// The debug log of the Linux port: DbgPrintf() and what tests read of it.
#include "debuglog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lasting.h"
#include "linuxport/control.h"
#include "stack/stack.h"
#include "trace.h"

namespace linuxport {
namespace {

// A long run keeps only the latest lines.
constexpr size_t kKeptLines = 4096;

struct DebugLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mutex
  std::atomic<bool> echo{false};
  std::atomic<bool> mute{false};
};

DebugLog &debugLog() { return lasting<DebugLog>(); }

}  // namespace

void resetDebugLog() {
  DebugLog &d = debugLog();
  d.mute.store(false);
  std::lock_guard<std::mutex> lock(d.mutex);
  d.lines.clear();
}

}  // namespace linuxport

namespace stk {

void DbgPrintf(int level, const char *format, ...) {
  (void)level;  // every level is printed
  linuxport::DebugLog &d = linuxport::debugLog();
  if (d.mute.load()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // The format is the task's, as on the board.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (linuxport::tracing()) linuxport::traceLine(std::string("print:") + text);
  if (d.echo.load()) std::fputs(text, stderr);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.lines.size() >= linuxport::kKeptLines) d.lines.erase(d.lines.begin());
    d.lines.emplace_back(text);
  }
  d.cv.notify_all();
}

}  // namespace stk

namespace linuxport {

std::vector<std::string> debugLines() {
  linuxport::DebugLog &d = linuxport::debugLog();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.lines;
}

bool waitDebugLine(const std::string &line, int ms) {
  linuxport::DebugLog &d = linuxport::debugLog();
  std::unique_lock<std::mutex> lock(d.mutex);
  return d.cv.wait_for(lock, std::chrono::milliseconds(ms), [&d, &line] {
    return std::find(d.lines.begin(), d.lines.end(), line) != d.lines.end();
  });
}

void setDebugEcho(bool on) { linuxport::debugLog().echo.store(on); }

void muteDebug(bool on) { linuxport::debugLog().mute.store(on); }

}  // namespace linuxport
