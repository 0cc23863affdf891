// lwiptarget: the target application on lwIP. Creates a TAP device in its network
// namespace (Linux side 10.0.0.1/24 and fd00::1/64), or plugs into a VDE switch
// (a wire of the lab, whose other end has those addresses), runs lwIP behind it
// at 10.0.0.2/24 and fd00::2/64, and starts the echo tasks (port 7), the data
// source (TCP 1000) and the data sink (TCP 1001) on the lwIP port. The tasks'
// debug lines go to standard error. Exits 0 on SIGINT or SIGTERM, and the device
// goes with the process; exits 1 when it cannot make the device (it needs root,
// or a private namespace: unshare -rn) or reach the switch.
//
// On SIGUSR1 it prints what lwIP's pools hold, as one line on standard error:
//   lwiptarget: pbufs in use N, netbufs in use N, sockets open N, buffers lent N,
//   pool errors N, bad buffer frees N, frames dropped N, connections refused N
//
// Usage: lwiptarget [--tap NAME | --vde PATH] [--mtu N]
//   --tap NAME  the TAP device (default kit0)
//   --vde PATH  plug into the VDE switch with control socket PATH instead
//   --mtu N     the interface's MTU, 576 to 1500 (default 1500), for both IP
//               versions and the TAP device's Linux side
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kittasks.h"
#include "linkdev.h"
#include "signals.h"
#include "tapnetif.h"

namespace {

int usage() {
  std::fputs("Usage: lwiptarget [--tap NAME | --vde PATH] [--mtu N]\n", stderr);
  return 1;
}

// The MTU given on the command line: 576 to 1500, else -1.
int parseMtu(const char *text) {
  char *end = nullptr;
  long mtu = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && mtu >= 576 && mtu <= 1500 ? static_cast<int>(mtu) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  const char *tap = "kit0";
  const char *vde = nullptr;
  int mtu = 1500;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tap") == 0 && i + 1 < argc)
      tap = argv[++i];
    else if (std::strcmp(argv[i], "--vde") == 0 && i + 1 < argc)
      vde = argv[++i];
    else if (std::strcmp(argv[i], "--mtu") == 0 && i + 1 < argc && (mtu = parseMtu(argv[++i])) > 0)
      continue;
    else
      return usage();
  }

  // Before any thread exists, so that every thread inherits the mask.
  if (!targetsignals::block("lwiptarget")) return 1;

  char why[160];
  linkdev::Device link;
  if (vde != nullptr && !linkdev::openVde(vde, &link, why, sizeof why)) {
    std::fprintf(stderr, "lwiptarget: cannot plug into the VDE switch %s (%s)\n", vde, why);
    return 1;
  }
  if (vde == nullptr && !linkdev::openTap(tap, mtu, &link, why, sizeof why)) {
    std::fprintf(stderr,
                 "lwiptarget: cannot create TAP device %s (%s); run it as root or inside "
                 "unshare -rn\n",
                 tap, why);
    return 1;
  }
  if (!tapnetif::start(link, mtu)) {
    std::fprintf(stderr, "lwiptarget: lwIP cannot add the interface on %s\n", vde ? vde : tap);
    return 1;
  }
  if (const KitTask *t = startKitTasks(0)) {
    std::fprintf(stderr, "lwiptarget: cannot start task %s\n", t->name);
    return 1;
  }

  targetsignals::serve("lwiptarget");
  // The tasks and lwIP's threads end with the process, and the TAP device with
  // its last descriptor.
  return 0;
}
