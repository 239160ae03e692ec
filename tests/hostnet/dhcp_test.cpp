// The DHCP servers read from nmcli: only the server option's IPv4
// addresses, each once, and the run under a time limit.
#include "hostnet/dhcp.h"

#include <gtest/gtest.h>

#include "support/recording_runner.h"

namespace quellor::hostnet {
namespace {

TEST(DhcpServersTest, TakesEachLeaseServerOnce) {
  testsupport::RecordingRunner runner;
  runner.Script("nmcli", {.stdoutText = "DHCP4.OPTION[1]:broadcast_address = 192.168.1.255\n"
                                        "DHCP4.OPTION[2]:dhcp_server_identifier = 192.168.1.1\n"
                                        "DHCP4.OPTION[3]:domain_name_servers = 192.168.1.53\n"
                                        "DHCP4.OPTION[1]:dhcp_server_identifier = 10.0.0.1\n"
                                        "DHCP4.OPTION[4]:dhcp_server_identifier = 192.168.1.1\n"
                                        "DHCP4.OPTION[5]:dhcp_server_identifier = 192.168.1.1; flush ruleset\n"
                                        "DHCP4.OPTION[6]:dhcp_server_identifier = fe80::1\n"
                                        "DHCP6.OPTION[1]:dhcp_server_identifier = 192.0.2.9\n"
                                        "IP4.ADDRESS[1]:dhcp_server_identifier = 192.0.2.8\n"});
  const Result<std::vector<Prefix>> servers = DhcpServers(runner);
  ASSERT_TRUE(servers.err.ok());
  std::vector<std::string> texts;
  for (const Prefix& p : servers.value) texts.push_back(p.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1", "192.168.1.1"}));
  EXPECT_EQ(runner.CommandLines(), std::vector<std::string>{"nmcli -t -f DHCP4 device show"});
}

TEST(DhcpServersTest, AFailedRunIsAnError) {
  testsupport::RecordingRunner runner;
  runner.Script("nmcli", {.exitStatus = 8, .stderrText = "Error: NetworkManager is not running.\n"});
  EXPECT_FALSE(DhcpServers(runner).err.ok());
}

}  // namespace
}  // namespace quellor::hostnet
