// The four target tasks together on the Linux port, as hostedtarget runs them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datasvc.h"
#include "linuxport/control.h"
#include "port/control.h"
#include "reflector.h"
#include "target_support.h"

namespace {

// Starts all four tasks with IPv6 marked unavailable, then checks that only the v6 reflector stops
// while the UDP echo, data source and data sink still serve over IPv4.
TEST(Target, WithoutIPv6TheV6TaskStopsAndTheRestServe) {
  linuxport::reset();
  linuxport::setIpv6Available(false);
  port::startTask("reflector", reflector, 0, 0);
  int v6 = port::startTask("v6reflector", v6reflector, 0, 0);
  port::startTask("datasource", datasource, 0, 0);
  port::startTask("datasink", datasink, 0, 0);
  // The v6 task must block before anything else is checked; its fatal-error line is then looked
  // for with no further wait.
  ASSERT_TRUE(linuxport::waitBlocked(v6, 3000));
  EXPECT_TRUE(linuxport::waitDebugLine("V6Reflector Fatal Error\n", 0));
  ASSERT_TRUE(linuxport::waitDebugLine("Reflector Initialized\n", 3000));
  ASSERT_TRUE(linuxport::waitDebugLine("Datasource Initialized\n", 3000));
  ASSERT_TRUE(linuxport::waitDebugLine("Datasink Initialized\n", 3000));

  testnet::Fd u = testnet::udpSocket(4);
  std::string reply;
  ASSERT_TRUE(testnet::udpExchange(u, 4, 7, "hello", &reply, 2000));
  EXPECT_EQ(reply, "hello");

  testnet::Fd src = testnet::tcpConnect(4, 1000, 2000);
  // The request is the block size as four raw bytes in this machine's byte order, and exactly that
  // many bytes must come back.
  uint32_t count = 46720;
  ASSERT_TRUE(testnet::sendAll(src, &count, 4));
  std::string block(count, '\0');
  EXPECT_EQ(testnet::readUpTo(src, block.data(), count, 5000), count);

  testnet::Fd sink = testnet::tcpConnect(4, 1001, 2000);
  // The sink on port 1001 must accept the whole 1 MiB stream.
  std::string data(1 << 20, 's');
  EXPECT_TRUE(testnet::sendAll(sink, data.data(), data.size()));

  // Nothing answers on IPv6.
  testnet::Fd u6 = testnet::udpSocket(6);
  EXPECT_FALSE(testnet::udpExchange(u6, 6, 7, "hello", &reply, 200));

  // Once the tasks stop, the port's counters must show no handle open or misused and no buffer
  // still lent.
  linuxport::stopTasks();
  EXPECT_EQ(linuxport::openHandles(), 0);
  EXPECT_EQ(linuxport::outstandingBuffers(), 0);
  EXPECT_EQ(linuxport::badHandleUses(), 0);
  linuxport::reset();
}

}  // namespace
