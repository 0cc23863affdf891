// sizesweep: sweeps a UDP echo service through every payload size from 1 to
// 1468 bytes, one datagram at a time, checking the length and every byte of
// each reply, and starts over after the largest size until something fails.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client.h"

namespace winapps {
namespace {

constexpr int kSmallest = 1;
constexpr int kLargest = 1468;
constexpr int kBufferSize = 1500;

void banner(const client::Target &target) {
  std::printf("\nTesting target client at %s\n", client::endpoint_text(target).c_str());
  std::printf("Testing UDP packet payloads from %d to %d bytes...\n", kSmallest, kLargest);
}

constexpr char kNoBuffer[] = "failed temp buffer allocation";  // on standard output
constexpr client::Layout kLayout{
    "sizesweep", "ip-addr [update] [port]", 0, 3, 7, SOCK_DGRAM, kBufferSize, banner, kNoBuffer};

}  // namespace

// Runs the sweep until a failure. Returns 1 for every failure: a failed send,
// a missing, late, wrongly sized or corrupted reply. It returns only on
// failure; otherwise it runs until interrupted.
int sizesweep(const client::Target &target, int fd, uint8_t *data) {
  const char *const name = target.name;

  // The payload of size n is the byte sequence n, n+1, ... taken mod 256, so
  // every payload is a window into one ramp 0, 1, ..., 255, 0, 1, ... that
  // starts at n mod 256. Filling and checking are then a copy and a compare.
  uint8_t ramp[256 + kLargest];
  for (int i = 0; i < static_cast<int>(sizeof ramp); ++i) ramp[i] = static_cast<uint8_t>(i);

  const sockaddr *const dest = target.endpoint();
  const socklen_t dest_size = target.endpoint_size();
  const std::time_t start = std::time(nullptr);

  for (;;) {
    for (int size = kSmallest; size <= kLargest; ++size) {
      const uint8_t *const pattern = ramp + (size & 0xFF);
      std::memcpy(data, pattern, size);
      if (::sendto(fd, data, size, 0, dest, dest_size) < 0) {
        std::printf("send failed (%d)\n", errno);
        std::printf("Exiting test. Time = %lld seconds", client::seconds_since(start));
        return 1;
      }

      if (!client::wait_readable_1s(fd)) {
        std::fprintf(stderr, "%s: failed on size %d\n", name, size);
        return 1;
      }

      // Whatever arrives is taken as the reply, from any sender.
      const ssize_t got = ::recv(fd, data, kBufferSize, 0);
      if (got != size) {
        std::fprintf(stderr, "%s: unexpected return from recv (%zd)\n", name, got);
        return 1;
      }
      if (std::memcmp(data, pattern, size) != 0) {
        int i = 0;
        while (data[i] == pattern[i]) ++i;
        std::fprintf(stderr, "%s: Data verify failed on byte %d of %d!\n", name, i, size - 1);
        return 1;
      }
    }
    std::puts("Test loop passed - resetting");
    std::fflush(stdout);
  }
}

}  // namespace winapps

int main(int argc, char **argv) {
  return client::run(argc, argv, winapps::kLayout, winapps::sizesweep);
}
