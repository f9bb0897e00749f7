#include "ingest/sock_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace plx::ingest {
namespace {

// A numeric port must fit in 16 bits: the resolver alone would wrap 70000 to 4464.
TEST(SockAddrTest, PortsBeyondSixteenBitsOrNotDecimalAreRefused) {
  for (const char* address :
       {"127.0.0.1:70000", "127.0.0.1:65536", "[::1]:99999999999999999999", "127.0.0.1:-1",
        "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:80x", "127.0.0.1:0x50"}) {
    auto resolved = ResolveDatagramAddress("udp", address);
    ASSERT_FALSE(resolved.ok()) << address << " resolved to " << resolved.value()[0].String();
    EXPECT_EQ(resolved.error().message(), std::string("address ") + address + ": invalid port");
  }
}

TEST(SockAddrTest, PortsInRangeAndServiceNamesResolve) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:08032", "127.0.0.1:8032"},
      {"[::1]:8034", "[::1]:8034"},
  };
  for (const auto& [address, shown] : cases) {
    auto resolved = ResolveDatagramAddress("udp", address);
    ASSERT_TRUE(resolved.ok()) << address << ": " << resolved.error().message();
    EXPECT_EQ(resolved.value()[0].String(), shown);
  }
  // A service name is the resolver's to look up; the split itself lets it through.
  EXPECT_TRUE(SplitHostPort("127.0.0.1:domain").ok());
}

}  // namespace
}  // namespace plx::ingest
