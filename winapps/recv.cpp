// recv: measures TCP receive throughput. It asks a data source for one block
// of 46720 bytes at a time, waits for the whole block, asks again, and every
// `update` blocks prints the average rate since the start.

#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "client.h"

namespace winapps {
namespace {

constexpr uint32_t kBlockSize = 46720;
constexpr client::Layout kLayout{"recv", "ip-addr [update]", 2, 3, 1000, SOCK_STREAM, kBlockSize};

}  // namespace

// Runs the request/receive cycle until a failure. Returns 1 for a failed
// request, a receive error or a connection closed by the data source;
// otherwise it runs until interrupted.
int recv(const client::Target &target, int fd, uint8_t *data) {
  const char *const name = target.name;
  // The request is the block size as a 32-bit number in this machine's own
  // byte order; the data source reads it the same way.
  const uint32_t request = kBlockSize;
  client::Progress progress(target.update);

  for (uint32_t block = 1;; ++block) {
    const bool reported = progress.next();
    if (reported) std::printf("%" PRIu32 " Requesting %" PRIu32 " bytes ... ", block, kBlockSize);

    std::memcpy(data, &request, sizeof request);
    if (::send(fd, data, sizeof request, MSG_NOSIGNAL) < 0) {
      client::report_error(name, "send failed", errno);
      return 1;
    }
    if (reported) {
      std::fputs("receive... ", stdout);
      // The receive may block for as long as the data source is silent; what was
      // printed of this block shows meanwhile, on a terminal and in a pipe alike.
      std::fflush(stdout);
    }

    uint32_t received = 0;
    while (received < kBlockSize) {
      const ssize_t got = ::recv(fd, data + received, kBlockSize - received, 0);
      if (got <= 0) {
        if (got < 0)
          client::report_error(name, "recv failed", errno);
        else
          std::fprintf(stderr, "%s: recv failed - no data\n", name);
        std::fprintf(stderr, "%s: received %" PRIu32 " (not %" PRIu32 ") bytes\n", name, received,
                     kBlockSize);
        return 1;
      }
      received += static_cast<uint32_t>(got);
    }
    progress.done(kBlockSize);
  }
}

}  // namespace winapps

int main(int argc, char **argv) { return client::run(argc, argv, winapps::kLayout, winapps::recv); }
