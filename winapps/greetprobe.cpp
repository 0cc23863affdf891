// greetprobe: sends "Hello, World!" once to a UDP echo service, waits up to a
// second for the answer, prints it with the time taken, and ends.

#include <sys/socket.h>

#include <cerrno>

#include "client.h"

namespace winapps {
namespace {

constexpr int kGreetingLength = 13;  // "Hello, World!" without its zero

void banner(const client::Target &target) {
  std::printf("\nTesting UDP echo server at %s\n", client::endpoint_text(target).c_str());
}

constexpr client::Layout kLayout{"greetprobe", "ip-addr [port]", 0, 2, 7, SOCK_DGRAM, 0, banner};

}  // namespace

// Runs one exchange. Returns 0 when a reply of at least one byte came back in
// time, 1 for a failed send, no reply or a failed receive.
int greetprobe(const client::Target &target, int fd, uint8_t *) {
  // The reply lands on top of the greeting, so a short reply is printed
  // followed by the rest of the greeting; the zeros after it end the text.
  char message[64] = "Hello, World!";
  const std::time_t start = std::time(nullptr);

  if (::sendto(fd, message, kGreetingLength, 0, target.endpoint(), target.endpoint_size()) < 0) {
    client::report_error(target.name, "send failed", errno);
    return 1;
  }

  if (!client::wait_readable_1s(fd)) {
    std::fprintf(stderr, "%s: timed out waiting for reply\n", target.name);
    return 1;
  }

  // An empty datagram leaves errno alone; clear it so that case reports 0
  // rather than a number left over from an earlier call.
  errno = 0;
  const ssize_t got = ::recv(fd, message, sizeof message, 0);
  int status;
  if (got <= 0) {
    client::report_error(target.name, "recv failed", errno);
    status = 1;
  } else {
    // A full buffer has no zero byte; the precision stops the text at its end.
    std::printf("\nReceived back %zd bytes.\nData echoed: %.*s\n", got,
                static_cast<int>(sizeof message), message);
    status = 0;
  }
  std::printf("Exiting test. Time = %lld seconds\n", client::seconds_since(start));
  return status;
}

}  // namespace winapps

int main(int argc, char **argv) {
  return client::run(argc, argv, winapps::kLayout, winapps::greetprobe);
}
