// send: measures TCP send throughput. It streams blocks of 8192 bytes to a
// data sink back to back and every `update` blocks prints the average rate
// since the start.

#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>

#include "client.h"

namespace winapps {
namespace {

constexpr uint32_t kBlockSize = 8192;
// The contents carry no meaning; the buffer starts zeroed and stays so.
constexpr client::Layout kLayout{"send", "ip-addr [update]", 2, 3, 1001, SOCK_STREAM, kBlockSize};

}  // namespace

// Sends blocks until a send fails. Returns 1 for a failed send; otherwise it
// runs until interrupted.
int send(const client::Target &target, int fd, uint8_t *data) {
  client::Progress progress(target.update);

  for (uint32_t block = 1;; ++block) {
    if (progress.next()) std::printf("%" PRIu32 " Sending %" PRIu32 " bytes...", block, kBlockSize);

    // A blocking send comes back short only when the connection breaks in the
    // middle of the block, and then the next send fails; the block is counted
    // whole.
    if (::send(fd, data, kBlockSize, MSG_NOSIGNAL) < 0) {
      client::report_error(target.name, "send failed", errno);
      return 1;
    }
    progress.done(kBlockSize);
  }
}

}  // namespace winapps

int main(int argc, char **argv) { return client::run(argc, argv, winapps::kLayout, winapps::send); }
