// send: measures TCP send throughput. It streams blocks of 8192 bytes to a
// data sink back to back and every `update` blocks prints the average rate
// since the start.

#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>

#include "client.h"

namespace winapps {
namespace {

constexpr client::Layout kLayout = {"send", "ip-addr [update]", 2, 3, 1001};
constexpr uint32_t kBlockSize = 8192;

}  // namespace

// Sends blocks until a send fails. Returns 1 for a start-up failure or a
// failed send; otherwise it runs until interrupted.
int send(int argc, char** argv) {
  client::Target target;
  if (!client::parse_command_line(argc, argv, kLayout, &target)) return 1;
  const char* const name = target.name;

  client::Socket sock = client::open_tcp(name, target);
  if (!sock.valid()) return 1;
  // The contents carry no meaning; the buffer starts zeroed and stays so.
  client::Buffer buffer(kBlockSize);
  if (!buffer.valid()) {
    std::fprintf(stderr, "%s: failed buffer allocation\n", name);
    return 1;
  }

  const int fd = sock.fd();
  const uint8_t* const data = buffer.data();
  client::Countdown countdown(target.update);
  const std::time_t start = std::time(nullptr);
  uint64_t total = 0;

  for (uint32_t block = 1;; ++block) {
    const bool reported = countdown.tick();
    if (reported) std::printf("%" PRIu32 " Sending %" PRIu32 " bytes...", block, kBlockSize);

    // A blocking send comes back short only when the connection breaks in the
    // middle of the block, and then the next send fails; the block is counted
    // whole.
    if (::send(fd, data, kBlockSize, MSG_NOSIGNAL) < 0) {
      client::report_error(name, "send failed", errno);
      return 1;
    }
    total += kBlockSize;

    if (reported) {
      client::print_result(stdout, total, client::seconds_since(start));
      // Lines go out as they are finished, also into a pipe.
      std::fflush(stdout);
    }
  }
}

}  // namespace winapps

int main(int argc, char** argv) { return winapps::send(argc, argv); }
