// Which subnets may go around the tunnel, and where the cgroup v2
// hierarchy is mounted.
#include "split/subnets.h"

#include <gtest/gtest.h>

#include "split/cgroups.h"

namespace quellor::split {
namespace {

hostnet::Prefix P(const char* text) { return hostnet::Prefix::Parse(text).value; }

TEST(SubnetsTest, OnlyNetworksThatLeaveTheTunnelItsOwnAreExcludable) {
  // The server, and the tunnel's own network.
  const std::vector<hostnet::Prefix> kept = {P("198.51.100.4"), P("10.8.0.0/24"), P("2001:db8:7::1")};
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8:9::/48", "2001:db8:9::/48"},
      {"10.9.0.0/16", "10.9.0.0/16"},
      {"0.0.0.0/0", nullptr},
      {"::/0", nullptr},
      {"192.0.2.1/24", nullptr},       // host bits
      {"192.0.2.0/33", nullptr},
      {"example.net/24", nullptr},
      {"", nullptr},
      {"198.51.100.0/24", nullptr},    // holds the server
      {"198.51.100.4", nullptr},       // is the server
      {"10.0.0.0/8", nullptr},         // holds the tunnel's network
      {"10.8.0.128/25", nullptr},      // lies in it
      {"2001:db8::/32", nullptr},      // holds the IPv6 server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<hostnet::Prefix> got = ExcludableSubnet(c.text, kept);
    if (c.canonical) {
      ASSERT_TRUE(got.err.ok()) << got.err.message();
      EXPECT_EQ(got.value.Text(), c.canonical);
    } else {
      EXPECT_TRUE(got.err.IsInvalidInput());
    }
  }
  EXPECT_EQ(SubnetFromSegments("192.0.2.0", "24", kept).value.Text(), "192.0.2.0/24");
  for (const char* length : {"", "24 ", "-1", "0x18", "1000"}) {
    EXPECT_TRUE(SubnetFromSegments("192.0.2.0", length, kept).err.IsInvalidInput()) << length;
  }
}

TEST(Cgroup2Test, TheMountIsFoundWhereverItIs) {
  struct Case {
    const char* name;
    const char* mountinfo;
    std::vector<Cgroup2Mount> found;
  };
  const Case cases[] = {
      {"unified only",
       "22 1 0:21 / /proc rw - proc proc rw\n"
       "25 22 0:23 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n",
       {{"/sys/fs/cgroup", "/"}}},
      {"hybrid, v1 beside it",
       "36 30 0:31 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
       "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/unified", "/"}}},
      {"a part of the tree, a blank in the path",
       "50 40 0:42 /box.slice /run/my\\040cg rw - cgroup2 none rw\n",
       {{"/run/my cg", "/box.slice"}}},
      {"a second one, over a hidden first",
       "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
       "60 1 0:50 / /sys rw - sysfs sysfs ro\n"
       "61 60 0:42 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/unified", "/"}, {"/sys/fs/cgroup", "/"}}},
      {"v1 only", "36 30 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", {}},
      {"cgroup2 as a source name only", "36 30 0:31 / /mnt rw - tmpfs cgroup2 rw\n", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cgroup2Mounts(c.mountinfo), c.found);
  }
  for (const char* release : {"5.13.0", "6.1.0-18-amd64", "10.0"}) EXPECT_TRUE(MatchesSocketCgroups(release)) << release;
  for (const char* release : {"5.12.19", "4.19.0-26-amd64", "", "x.y", "6"}) {
    EXPECT_FALSE(MatchesSocketCgroups(release)) << release;
  }
  EXPECT_EQ(NoCgroup2().message(), "split tunnelling needs the cgroup v2 hierarchy, which this host does not mount");
}

}  // namespace
}  // namespace quellor::split
