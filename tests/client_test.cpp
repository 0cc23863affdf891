// Unit tests of the module shared by the host clients: command line, address
// and number parsing, the report countdown and the result line.

#include "client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Collects what a function prints to a FILE*.
class Capture {
 public:
  // open_memstream points text_ and size_ at a growing buffer that the stream updates on each
  // flush and on close. If the stream cannot be made, file_ stays null and the destructor skips
  // the fclose.
  Capture() : file_(open_memstream(&text_, &size_)) {}
  ~Capture() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(text_);
  }
  std::FILE *file() { return file_; }
  std::string text() {
    // The buffer and size are only brought up to date by a flush or a close, so without this the
    // returned text could be short or text_ still null.
    std::fflush(file_);
    return std::string(text_, size_);
  }

 private:
  // Written by the stream and freed here only after fclose, since the stream may reallocate it
  // until then.
  char *text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_;
};

// The layouts of the four programs.
constexpr client::Layout kSweep = {"sizesweep", "ip-addr [update] [port]", 0, 3, 7};
// The tests below read the numbers as the argument position of the update (0 when none is read),
// the argument position of the port, and the default port: recv takes update from argument 2, port
// from argument 3, default 1000.
constexpr client::Layout kProbe = {"greetprobe", "ip-addr [port]", 0, 2, 7};
constexpr client::Layout kRecv = {"recv", "ip-addr [update]", 2, 3, 1000};

// The parse outcome, the target it filled in, and everything written to the error stream.
struct Parsed {
  bool ok;
  client::Target target;
  std::string err;
};

// Builds argv the way main receives it, with a null after the last argument and argc equal to the
// argument count, so an empty list gives argc 0 and argv[0] null.
Parsed Parse(const client::Layout &layout, std::vector<const char *> args) {
  std::vector<char *> argv;
  for (const char *a : args) argv.push_back(const_cast<char *>(a));
  argv.push_back(nullptr);
  // Value-initialised, so a target the parser leaves untouched compares as zeroes.
  Parsed p{};
  Capture err;
  p.ok = client::parse_command_line(static_cast<int>(args.size()), argv.data(), layout, &p.target,
                                    err.file());
  p.err = err.text();
  return p;
}

std::string Address(const sockaddr_in &addr) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// The blocks among the first `count` that the countdown reports.
std::vector<uint32_t> Reported(int32_t update, uint32_t count) {
  // tick() is called once per block, numbered from 1, and each block where it returns true is
  // recorded; update 3 over 10 blocks gives 3, 6, 9.
  client::Countdown countdown(update);
  std::vector<uint32_t> blocks;
  for (uint32_t k = 1; k <= count; ++k)
    if (countdown.tick()) blocks.push_back(k);
  return blocks;
}

std::string Result(uint64_t total, long long elapsed) {
  Capture out;
  client::print_result(out.file(), total, elapsed);
  return out.text();
}

TEST(ClientAddress, AcceptsDottedQuadOnly) {
  in_addr addr{};
  ASSERT_TRUE(client::parse_address("10.0.0.2", &addr));
  EXPECT_EQ(ntohl(addr.s_addr), 0x0A000002u);
  ASSERT_TRUE(client::parse_address("255.255.255.255", &addr));
  EXPECT_EQ(addr.s_addr, 0xFFFFFFFFu);

  // The last three would be accepted by looser parsers: a hex octet, and a bare number, 167772162
  // being 10·2^24 + 2, that is 10.0.0.2.
  for (const char *bad : {"10.0.0.256", "1.2.3", "1.2.3.4.5", "localhost", "", "0x7f.0.0.1",
                          "1.2.3.4 ", " 1.2.3.4", "::1", "167772162"})
    EXPECT_FALSE(client::parse_address(bad, &addr)) << "'" << bad << "'";
}

TEST(ClientAddress, TakesIPv6WithAZoneOnlyWhereItMeansSomething) {
  sockaddr_in6 a{};
  ASSERT_TRUE(client::parse_address6("fd00::2", &a));
  EXPECT_EQ(a.sin6_family, AF_INET6);
  EXPECT_EQ(a.sin6_addr.s6_addr[0], 0xfd);
  EXPECT_EQ(a.sin6_addr.s6_addr[15], 2);
  // Without a zone the scope stays 0.
  EXPECT_EQ(a.sin6_scope_id, 0u);
  ASSERT_TRUE(client::parse_address6("fe80::1%lo", &a));
  // A named zone becomes that interface's index, and a numeric one is taken as the index itself.
  EXPECT_EQ(a.sin6_scope_id, if_nametoindex("lo"));
  ASSERT_TRUE(client::parse_address6("fe80::1%7", &a));
  EXPECT_EQ(a.sin6_scope_id, 7u);

  // A zone names a link: an unknown one, or one on an address that is not
  // link-local, is refused rather than dropped.
  for (const char *bad :
       {"fd00::g", "[::1]", "::1:", "10.0.0.2", "fe80::1%nosuchzone", "fd00::2%lo", "fe80::1%0",
        "fe80::1%", "fe80::1%7x", "fe80::1%4294967296", "localhost"})
    EXPECT_FALSE(client::parse_address6(bad, &a)) << "'" << bad << "'";
}

TEST(ClientCommandLine, IPv6TargetAndItsBanner) {
  Parsed p = Parse(kSweep, {"sizesweep", "fd00::2", "0", "80"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.target.family(), AF_INET6);
  EXPECT_EQ(p.target.addr6.sin6_port, htons(80));
  EXPECT_EQ(p.target.endpoint_size(), sizeof(sockaddr_in6));
  // Only IPv6 text is bracketed, so the colons of the address are not confused with the one before
  // the port.
  EXPECT_EQ(client::endpoint_text(p.target), "[fd00::2]:80");
  p = Parse(kSweep, {"sizesweep", "10.0.0.2"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.target.endpoint_size(), sizeof(sockaddr_in));
  // With no port argument the layout's default of 7 is used.
  EXPECT_EQ(client::endpoint_text(p.target), "10.0.0.2:7");
}

TEST(ClientNumbers, PortTakesAnyBaseAndKeepsLow16Bits) {
  EXPECT_EQ(client::parse_port("7"), 7);
  // The prefix picks the base, as with a leading 0 for octal on the next line.
  EXPECT_EQ(client::parse_port("0x50"), 80);
  EXPECT_EQ(client::parse_port("0X50"), 80);
  EXPECT_EQ(client::parse_port("010"), 8);
  EXPECT_EQ(client::parse_port("65535"), 65535);
  // Only the low 16 bits survive: 65536 is 2^16, so 0, and -1 is 0xFFFF, so 65535.
  EXPECT_EQ(client::parse_port("65536"), 0);
  EXPECT_EQ(client::parse_port("65543"), 7);  // 7 + 2^16
  EXPECT_EQ(client::parse_port("-1"), 65535);
  EXPECT_EQ(client::parse_port("80abc"), 80);  // trailing text ignored
  EXPECT_EQ(client::parse_port("abc"), 0);     // no digits
  EXPECT_EQ(client::parse_port(""), 0);
}

TEST(ClientNumbers, UpdateTakesAnyBaseAndHoldsTo32Bits) {
  EXPECT_EQ(client::parse_update("3"), 3);
  // Base is chosen by prefix as for ports, but out-of-range values saturate instead of keeping
  // their low bits.
  EXPECT_EQ(client::parse_update("0x10"), 16);
  EXPECT_EQ(client::parse_update("010"), 8);
  EXPECT_EQ(client::parse_update("-2"), -2);
  EXPECT_EQ(client::parse_update("12xyz"), 12);
  EXPECT_EQ(client::parse_update("xyz"), 0);
  EXPECT_EQ(client::parse_update("2147483647"), INT32_MAX);
  EXPECT_EQ(client::parse_update("-2147483648"), INT32_MIN);
  // Beyond 32 bits the value stays at the end of the range on every platform,
  // instead of wrapping to something small (2^32 + 3 is not 3).
  EXPECT_EQ(client::parse_update("4294967299"), INT32_MAX);
  EXPECT_EQ(client::parse_update("99999999999999999999999"), INT32_MAX);
  EXPECT_EQ(client::parse_update("-4294967299"), INT32_MIN);
}

TEST(ClientCommandLine, UsageWithTheNameAsTyped) {
  Parsed p = Parse(kSweep, {"./bin/my-sweep"});
  EXPECT_FALSE(p.ok);
  // argv[0] is printed exactly as it was typed, path included.
  EXPECT_EQ(p.err, "Usage: ./bin/my-sweep ip-addr [update] [port]\n");

  p = Parse(kRecv, {"recv"});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, "Usage: recv ip-addr [update]\n");

  // A program started with no argv[0] at all still prints a usable line.
  p = Parse(kProbe, {});
  EXPECT_FALSE(p.ok);
  // With argc 0 the layout's own name takes argv[0]'s place.
  EXPECT_EQ(p.err, "Usage: greetprobe ip-addr [port]\n");
}

TEST(ClientCommandLine, InvalidAddressNamesTheText) {
  // Extra arguments do not matter once the address fails, and the message starts with argv[0].
  Parsed p = Parse(kRecv, {"r", "10.0.0.256", "1", "80"});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, "r: invalid ip-addr (10.0.0.256)\n");
  p = Parse(kProbe, {"greetprobe", "example.org"});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, "greetprobe: invalid ip-addr (example.org)\n");
}

TEST(ClientCommandLine, DefaultsAndPositions) {
  // sizesweep: a lone second argument is ignored, the port is argument 3.
  Parsed p = Parse(kSweep, {"sizesweep", "10.0.0.2", "80"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.target.port, 7);
  EXPECT_EQ(p.target.addr.sin_port, htons(7));
  EXPECT_EQ(p.target.addr.sin_family, AF_INET);
  EXPECT_EQ(Address(p.target.addr), "10.0.0.2");
  // host keeps the argument's own text.
  EXPECT_STREQ(p.target.host, "10.0.0.2");
  // Argument 3, in hex, sets the port and argument 4 is ignored.
  p = Parse(kSweep, {"sizesweep", "10.0.0.2", "80", "0x50", "extra"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.target.port, 80);
  EXPECT_EQ(p.target.addr.sin_port, htons(80));

  // greetprobe: the port is argument 2, argument 3 is ignored.
  p = Parse(kProbe, {"greetprobe", "127.0.0.1"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.target.port, 7);
  // 65543 keeps only its low bits, 65543 − 65536 = 7, the same as the default.
  p = Parse(kProbe, {"greetprobe", "127.0.0.1", "65543", "9"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.target.port, 7);

  // recv: update from argument 2 (default 1), port from argument 3.
  p = Parse(kRecv, {"recv", "10.0.0.2"});
  ASSERT_TRUE(p.ok);
  // With no update argument recv uses 1.
  EXPECT_EQ(p.target.update, 1);
  EXPECT_EQ(p.target.port, 1000);
  p = Parse(kRecv, {"recv", "10.0.0.2", "1", "80"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.target.update, 1);
  EXPECT_EQ(p.target.port, 80);
  EXPECT_EQ(p.target.addr.sin_port, htons(80));
  p = Parse(kRecv, {"recv", "10.0.0.2", "-2"});
  ASSERT_TRUE(p.ok);
  // A negative update is stored as typed; the countdown cases show it then reports nothing.
  EXPECT_EQ(p.target.update, -2);
  EXPECT_EQ(p.target.port, 1000);
}

TEST(ClientCountdown, ReportsEveryUpdateBlocks) {
  EXPECT_EQ(Reported(1, 5), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Reported(3, 10), (std::vector<uint32_t>{3, 6, 9}));
  EXPECT_EQ(Reported(4, 12), (std::vector<uint32_t>{4, 8, 12}));
  // With update 2 the first report would be block 2, so one block reports nothing.
  EXPECT_EQ(Reported(2, 1), (std::vector<uint32_t>{}));
}

TEST(ClientCountdown, ZeroOrNegativeReportsNothing) {
  // These come back to zero only after 2^32 blocks.
  EXPECT_TRUE(Reported(0, 100000).empty());
  EXPECT_TRUE(Reported(-2, 100000).empty());
  EXPECT_TRUE(Reported(INT32_MIN, 100000).empty());
  // INT32_MAX would first report at block 2147483647, far beyond the 100000 blocks run here.
  EXPECT_TRUE(Reported(INT32_MAX, 100000).empty());
}

TEST(ClientResult, PassedInTheFirstSecondThenAverageRate) {
  // An elapsed time of 0 prints no rate at all.
  EXPECT_EQ(Result(46720, 0), "passed\n");
  EXPECT_EQ(Result(46720, 1), "passed - 46720 bytes/s\n");
  // 10 / 3 is 3.33…, printed as 3.
  EXPECT_EQ(Result(10, 3), "passed - 3 bytes/s\n");  // rounded down
  EXPECT_EQ(Result(0, 5), "passed - 0 bytes/s\n");
  // A clock stepped back is treated like the first second.
  EXPECT_EQ(Result(46720, -1), "passed\n");
}

TEST(ClientResult, TotalsPast32BitsStayExact) {
  // 2^31 does not fit a signed 32-bit value, yet it prints unsigned and exact.
  EXPECT_EQ(Result(uint64_t{1} << 31, 1), "passed - 2147483648 bytes/s\n");
  EXPECT_EQ(Result((uint64_t{5} << 32) + 7, 1), "passed - 21474836487 bytes/s\n");
  // 5·2^32 + 7 is 21474836487, and half of it is 10737418243.5, printed rounded down.
  EXPECT_EQ(Result((uint64_t{5} << 32) + 7, 2), "passed - 10737418243 bytes/s\n");
  EXPECT_EQ(Result(UINT64_MAX, 1), "passed - 18446744073709551615 bytes/s\n");
}

}  // namespace
