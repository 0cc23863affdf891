// libFuzzer target for the data source task on the Linux port. The task runs on
// its thread for the whole fuzzing run; each input is one client session on
// 127.0.0.1:1000 (so the target runs in a private network namespace). The first
// byte says where the stream is cut into separate writes; the rest is the request
// stream, sent as is, followed by the end of the stream.
//
// What must come back is worked out here: for each whole 4-byte count up to
// 16 MiB, that many bytes of the pattern (byte k of an answer is k mod 256); a
// larger count ends the session. The answer must be exactly that, or a prefix of
// it when the task ended the session with request bytes still unread (the reset
// it then sends may overtake its last data). Afterwards the task holds only its
// listening socket and no buffer, and never used a bad handle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "datasvc.h"
#include "linuxport/control.h"
#include "port/control.h"

namespace {

constexpr uint32_t kMaxRequest = 16u << 20;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

int Connect() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Check(fd >= 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(1000);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Check(false);
  return -1;
}

// The handles the task holds with no session: its listeners, one per family
// (the IPv4 one alone where the namespace has no IPv6).
int listeners = 0;

// Waits until the task has closed its session: only the listeners are left.
void WaitIdle() {
  for (int i = 0; i < 2000 && linuxport::openHandles() != listeners; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Check(linuxport::openHandles() == listeners);
  Check(linuxport::outstandingBuffers() == 0);
  Check(linuxport::badHandleUses() == 0);
  Check(linuxport::badBufferFrees() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  port::startTask("datasource", datasource, 0, 0);
  Check(linuxport::waitDebugLine("Datasource Initialized\n", 5000));
  listeners = linuxport::openHandles();
  Check(listeners == 1 || listeners == 2);
  WaitIdle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 64) return 0;
  const uint8_t cuts = data[0];
  const uint8_t *stream = data + 1;
  const size_t n = size - 1;

  // The expected answer, and whether the task stops early with bytes unread.
  std::vector<uint8_t> want;
  bool exact = true;
  for (size_t off = 0; off + 4 <= n; off += 4) {
    uint32_t count;
    std::memcpy(&count, stream + off, 4);
    if (count > kMaxRequest) {
      exact = off + 4 == n;
      break;
    }
    for (uint32_t k = 0; k < count; ++k) want.push_back(static_cast<uint8_t>(k));
  }

  int fd = Connect();
  // Write the stream in pieces: a set bit i of the first byte ends a piece after
  // byte i, with a pause so that the task sees the piece on its own.
  std::vector<uint8_t> got;
  got.reserve(want.size());
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool cut = i < 8 && (cuts >> i & 1) != 0;
    if (cut || i + 1 == n) {
      (void)::send(fd, stream + start, i + 1 - start, MSG_NOSIGNAL);
      start = i + 1;
      if (cut) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
  ::shutdown(fd, SHUT_WR);

  // Read to the end of the stream (or a reset), with a limit.
  uint8_t buf[1 << 16];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    Check(std::chrono::steady_clock::now() < deadline);
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  ::close(fd);

  Check(got.size() <= want.size());
  if (exact) Check(got.size() == want.size());
  Check(got.empty() || std::memcmp(got.data(), want.data(), got.size()) == 0);
  WaitIdle();
  return 0;
}
