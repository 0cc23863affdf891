// The four target tasks together on the hosted port, as hostedtarget runs them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datasvc.h"
#include "hosted/control.h"
#include "reflector.h"
#include "target_support.h"

namespace {

TEST(Target, WithoutIPv6TheV6TaskStopsAndTheRestServe) {
  hosted::reset();
  hosted::setIpv6Available(false);
  hosted::startTask("reflector", reflector);
  int v6 = hosted::startTask("v6reflector", v6reflector);
  hosted::startTask("datasource", datasource);
  hosted::startTask("datasink", datasink);
  ASSERT_TRUE(hosted::waitBlocked(v6, 3000));
  EXPECT_TRUE(hosted::waitDebugLine("V6Reflector Fatal Error\n", 0));
  ASSERT_TRUE(hosted::waitDebugLine("Reflector Initialized\n", 3000));
  ASSERT_TRUE(hosted::waitDebugLine("Datasource Initialized\n", 3000));
  ASSERT_TRUE(hosted::waitDebugLine("Datasink Initialized\n", 3000));

  testnet::Fd u = testnet::udpSocket(4);
  std::string reply;
  ASSERT_TRUE(testnet::udpExchange(u, 4, 7, "hello", &reply, 2000));
  EXPECT_EQ(reply, "hello");

  testnet::Fd src = testnet::tcpConnect(4, 1000, 2000);
  uint32_t count = 46720;
  ASSERT_TRUE(testnet::sendAll(src, &count, 4));
  std::string block(count, '\0');
  EXPECT_EQ(testnet::readUpTo(src, block.data(), count, 5000), count);

  testnet::Fd sink = testnet::tcpConnect(4, 1001, 2000);
  std::string data(1 << 20, 's');
  EXPECT_TRUE(testnet::sendAll(sink, data.data(), data.size()));

  // Nothing answers on IPv6.
  testnet::Fd u6 = testnet::udpSocket(6);
  EXPECT_FALSE(testnet::udpExchange(u6, 6, 7, "hello", &reply, 200));

  hosted::stopTasks();
  EXPECT_EQ(hosted::openHandles(), 0);
  EXPECT_EQ(hosted::outstandingBuffers(), 0);
  EXPECT_EQ(hosted::badHandleUses(), 0);
  hosted::reset();
}

}  // namespace
