// NetworkManager's DNS handling as the service reads it: its two DnsManager
// properties with where /etc/resolv.conf links to, and busctl's answer.
#include "networkmanager/dnsmanagement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quellor::networkmanager {
namespace {

using D = DnsManagement;

TEST(DnsManagementTest, ModeRcManagerAndTheFilesLinkDecide) {
  struct Case {
    const char* mode;
    const char* rcManager;
    const char* link;  // "": no symbolic link
    D want;
  } cases[] = {
      // NetworkManager feeds systemd-resolved, whatever it does with the file.
      {"systemd-resolved", "symlink", "../run/systemd/resolve/stub-resolv.conf", D::kResolved},
      {"systemd-resolved", "unmanaged", "", D::kResolved},
      // dns=none: nothing of NetworkManager reaches the resolver.
      {"none", "symlink", "/run/NetworkManager/resolv.conf", D::kOutside},
      // It writes the file, or one the file links to.
      {"default", "file", "", D::kResolvConf},
      {"default", "file", "/run/systemd/resolve/stub-resolv.conf", D::kResolvConf},
      {"dnsmasq", "resolvconf", "", D::kResolvConf},
      {"default", "netconfig", "", D::kResolvConf},
      {"default", "symlink", "", D::kResolvConf},
      {"default", "symlink", "/run/NetworkManager/resolv.conf", D::kResolvConf},
      {"default", "unmanaged", "/run/NetworkManager/resolv.conf", D::kResolvConf},
      {"default", "unmanaged", "../run/NetworkManager/no-stub-resolv.conf", D::kResolvConf},
      // A file of somebody else's stays theirs.
      {"default", "symlink", "../run/systemd/resolve/stub-resolv.conf", D::kOutside},
      {"default", "unmanaged", "", D::kOutside},
      {"default", "unmanaged", "/run/NetworkManager/resolv.conf.bak", D::kOutside},
      // Words this service does not know tell nothing.
      {"", "", "", D::kUnknown},
      {"default", "", "", D::kUnknown},
      {"default", "later", "", D::kUnknown},
      {"unbound", "file", "", D::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.rcManager + " " + c.link);
    EXPECT_EQ(ClassifyDnsManagement(c.mode, c.rcManager, c.link), c.want);
  }
}

TEST(DnsManagementTest, AsksTheBusAndReadsTheLink) {
  testsupport::TempDir dir("quellor-dns");
  const std::string resolvConf = dir.path() + "/resolv.conf";
  std::filesystem::create_symlink("/run/NetworkManager/resolv.conf", resolvConf);
  struct Case {
    testsupport::Answer answer;
    D want;
  } cases[] = {
      {{.stdoutText = "s \"default\"\ns \"unmanaged\"\n"}, D::kResolvConf},
      {{.stdoutText = "s \"systemd-resolved\"\ns \"symlink\"\n"}, D::kResolved},
      {{.stdoutText = "s \"none\"\ns \"unmanaged\"\n"}, D::kOutside},
      // NetworkManager not on the bus, busctl missing, or an answer of
      // another shape.
      {{.exitStatus = 1, .stderrText = "Failed to get property Mode: The name is not activatable\n"}, D::kUnknown},
      {{.notFound = true}, D::kUnknown},
      {{.stdoutText = "s \"default\"\n"}, D::kUnknown},
      {{.stdoutText = "s \"def\\\"ault\"\ns \"unmanaged\"\n"}, D::kUnknown},
      {{.stdoutText = "i 5\ns \"unmanaged\"\n"}, D::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.stdoutText + c.answer.stderrText);
    testsupport::RecordingRunner runner;
    runner.Script("busctl", c.answer);
    EXPECT_EQ(AskDnsManagement(runner, file::SystemFileCalls(), resolvConf), c.want);
    ASSERT_EQ(runner.Calls().size(), 1u);
    EXPECT_EQ(runner.Calls()[0],
              (std::vector<std::string>{"busctl", "--system", "--timeout=5", "get-property",
                                        "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
                                        "org.freedesktop.NetworkManager.DnsManager", "Mode", "RcManager"}));
  }
  // A plain file is no link: with rc-manager=unmanaged it is not NetworkManager's.
  std::filesystem::remove(resolvConf);
  std::ofstream(resolvConf) << "nameserver 192.0.2.53\n";
  testsupport::RecordingRunner runner;
  runner.Script("busctl", {.stdoutText = "s \"default\"\ns \"unmanaged\"\n"});
  EXPECT_EQ(AskDnsManagement(runner, file::SystemFileCalls(), resolvConf), D::kOutside);
}

}  // namespace
}  // namespace quellor::networkmanager
