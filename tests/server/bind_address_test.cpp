#include "server/bind_address.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

struct BindCase {
  std::string text;
  std::string formatted;  // empty: rejected
};

class BindAddress : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindAddress, ParsesOnlySocketAddresses) {
  const auto& c = GetParam();
  auto parsed = parse_bind_address(c.text);
  if (c.formatted.empty()) {
    ASSERT_FALSE(parsed) << c.text << " -> " << format_endpoint(*parsed);
    EXPECT_EQ(parsed.error(), "invalid socket address syntax");
  } else {
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(format_endpoint(*parsed), c.formatted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, BindAddress,
    ::testing::Values(BindCase{"127.0.0.1:8080", "127.0.0.1:8080"}, BindCase{"0.0.0.0:9000", "0.0.0.0:9000"},
                      BindCase{"255.255.255.255:65535", "255.255.255.255:65535"},
                      BindCase{"10.0.0.1:0", "10.0.0.1:0"}, BindCase{"[::1]:8080", "[::1]:8080"},
                      BindCase{"[::]:80", "[::]:80"},
                      BindCase{"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
                      BindCase{"[2001:DB8::0001]:443", "[2001:db8::1]:443"},
                      BindCase{"[fe80::1:2:3:4:5:6]:1", "[fe80:0:1:2:3:4:5:6]:1"},
                      BindCase{"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
                      BindCase{"[::ffff:127.0.0.1]:8080", "[::ffff:127.0.0.1]:8080"},
                      BindCase{"[1:2:3:4:5:6:1.2.3.4]:9", "[1:2:3:4:5:6:102:304]:9"}));

INSTANTIATE_TEST_SUITE_P(
    Rejected, BindAddress,
    ::testing::Values(
        BindCase{"localhost:8080", ""}, BindCase{"127.0.0.1", ""}, BindCase{"127.0.0.1:", ""},
        BindCase{"", ""}, BindCase{":8080", ""}, BindCase{"127.0.0.1:65536", ""},
        BindCase{"127.0.0.1:99999999", ""}, BindCase{"127.0.0.1:08080", ""}, BindCase{"127.0.0.1:+80", ""},
        BindCase{"127.0.0.1:80 ", ""}, BindCase{" 127.0.0.1:80", ""}, BindCase{"127.0.0.01:80", ""},
        BindCase{"127.0.0.256:80", ""}, BindCase{"127.0.0:80", ""}, BindCase{"127.0.0.1.1:80", ""},
        BindCase{"127..0.1:80", ""}, BindCase{"0x7f.0.0.1:80", ""}, BindCase{"2130706433:80", ""},
        BindCase{"::1:8080", ""}, BindCase{"[::1]", ""}, BindCase{"[::1]8080", ""}, BindCase{"[::1:8080", ""},
        BindCase{"[::1%lo]:8080", ""}, BindCase{"[fe80::1%1]:8080", ""}, BindCase{"[1::2::3]:80", ""},
        BindCase{"[1:2:3:4:5:6:7:8:9]:80", ""}, BindCase{"[1:2:3:4:5:6:7]:80", ""},
        BindCase{"[1:2:3:4:5:6:7:8::]:80", ""}, BindCase{"[12345::]:80", ""}, BindCase{"[:1]:80", ""},
        BindCase{"[1:]:80", ""}, BindCase{"[::g]:80", ""}, BindCase{"[1.2.3.4::]:80", ""},
        BindCase{"[::1.2.3]:80", ""}, BindCase{"[127.0.0.1]:80", ""}, BindCase{"[]:80", ""},
        BindCase{"127.0.0.1:80:80", ""}, BindCase{"127.0.0.1:-1", ""}));

struct HostCase {
  std::string host;
  bool loopback;
};

class LoopbackHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(LoopbackHost, NamesOnlyThisMachine) {
  EXPECT_EQ(is_loopback_host(GetParam().host), GetParam().loopback) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    All, LoopbackHost,
    ::testing::Values(HostCase{"localhost", true}, HostCase{"localhost:8080", true},
                      HostCase{"LocalHost:1", true}, HostCase{"127.0.0.1", true}, HostCase{"127.0.0.1:8080", true},
                      HostCase{"127.255.3.4:80", true}, HostCase{"[::1]", true}, HostCase{"[::1]:8080", true},
                      HostCase{"[0:0:0:0:0:0:0:1]:8080", true}, HostCase{"[::ffff:127.0.0.1]", true},
                      HostCase{"evil.example", false}, HostCase{"evil.example:8080", false},
                      HostCase{"localhost.evil.example", false}, HostCase{"localhost.", false},
                      HostCase{"128.0.0.1", false}, HostCase{"0.0.0.0:8080", false}, HostCase{"[::]:8080", false},
                      HostCase{"[::2]", false}, HostCase{"", false}, HostCase{"localhost:", false},
                      HostCase{"localhost:x", false}, HostCase{"localhost:65536", false},
                      HostCase{"127.0.0.1:80:80", false}, HostCase{"[::1]x", false},
                      HostCase{"127.0.0.1 ", false}, HostCase{"user@localhost", false},
                      HostCase{"[::1%lo]", false}));

}  // namespace
}  // namespace tarnwick::server
