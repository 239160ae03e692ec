// The problem report on scripted tools: every part under its heading, a
// line for a part that cannot be read, the secrets left out wherever the
// tools print them, everything escaped, and the bound.
#include "problemreport/report.h"

#include <gtest/gtest.h>

#include <string>

#include "common/file.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quellor::problemreport {
namespace {

constexpr char kPassword[] = "pa$$\"w0rd\x1b";
constexpr char kToken[] = "Q2xpZW50VG9rZW4xMjM0NQ==";
constexpr char kUser[] = "annabel.lee@example.org";
constexpr char kEmail[] = "a.lee@mail.example";

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    known.serviceVersion = "1.8";
    known.release = "Debian GNU/Linux - 12 (bookworm)";
    known.properties.IP = "127.0.0.1";
    known.properties.Port = 3747;
    known.properties.Username = kUser;
    known.properties.Password = kPassword;
    known.properties.UserSettings.UserEmail = kEmail;
    known.properties.UserSettings.UserId = "u-778899";
    known.properties.ServerHostname = "ams.example";
    known.properties.KillSwitch = true;
    known.state = R"({"state":"connected","server":"Amsterdam"})";
    known.tokens = {kToken};
    known.underSystemd = true;
    places.target = dir.path() + "/target.json";
    places.cgroupControllers = dir.path() + "/cgroup.controllers";
    places.resolvedStub = dir.path() + "/absent";
    places.resolvConf = dir.path() + "/resolv.conf";
  }

  std::string Build() { return problemreport::Build(known, runner, places); }

  testsupport::TempDir dir{"report-test"};
  testsupport::RecordingRunner runner;
  Known known;
  Places places;
};

TEST_F(ReportTest, EveryPartUnderItsHeadingAndEveryToolByItsArguments) {
  runner.Script("nft list", {.stdoutText = "table inet quellor {\n}\n"});
  runner.Script("nft --version", {.stdoutText = "nftables v1.0.6\n"});
  runner.Script("nmcli connection show", {.exitStatus = 10, .stderrText = "Error: no such connection profile.\n"});
  runner.Script("journalctl", {.stdoutText = "2027-01-04T01:00:00 quellorservice: started\n"});
  const std::string report = Build();

  for (const char* heading :
       {"== versions ==\nquellorservice version 1.8\nrelease: Debian GNU/Linux - 12 (bookworm)\n", "== settings ==\n",
        "== status --json ==\n{\"state\":\"connected\",\"server\":\"Amsterdam\"}\n",
        "== NetworkManager: the connection Quellor ==\n", "== NetworkManager: devices ==\n",
        "== firewall: table inet quellor ==\n$ nft list table inet quellor\ntable inet quellor {\n}\n", "== routes ==\n",
        "== routing rules ==\n", "== host ==\n", "== the service's last 500 log lines ==\n"}) {
    EXPECT_NE(report.find(heading), std::string::npos) << heading << "\n" << report;
  }
  EXPECT_NE(report.find("kill switch: on, LAN access blocked\n"), std::string::npos);
  EXPECT_NE(report.find("nftables v1.0.6"), std::string::npos);
  EXPECT_NE(report.find("quellorservice: started"), std::string::npos);
  // Parts that cannot be read say so, and why.
  EXPECT_NE(report.find("== kept target (" + places.target + ") ==\n(could not be read: open "), std::string::npos);
  EXPECT_NE(report.find("(could not be read: nmcli connection show: exit status 10: Error: no such connection "
                        "profile.)\n"),
            std::string::npos);
  EXPECT_NE(report.find("cgroup v2: no\nsystemd-resolved: not running\n"), std::string::npos);

  const std::vector<std::vector<std::string>> want = {
      {"nmcli", "connection", "show", "id", "Quellor"},
      {"nmcli", "device", "status"},
      {"nft", "list", "table", "inet", "quellor"},
      {"ip", "-4", "route", "show", "table", "all"},
      {"ip", "-6", "route", "show", "table", "all"},
      {"ip", "-4", "rule", "show"},
      {"ip", "-6", "rule", "show"},
      {"nft", "--version"},
      {"NetworkManager", "--version"},
      {"nmcli", "--version"},
      {"journalctl", "--no-pager", "--quiet", "-o", "short-iso", "-n", "500", "-u", "quellorservice.service"},
  };
  EXPECT_EQ(runner.Calls(), want);
  for (const process::RunOptions& o : runner.Options()) EXPECT_EQ(o.limit, kToolLimit) << o.name;

  // Away from systemd there is no journal to read.
  known.underSystemd = false;
  EXPECT_NE(Build().find("== the service's last 500 log lines ==\n(could not be read: the service does not run "
                         "under systemd"),
            std::string::npos);
}

TEST_F(ReportTest, NoSecretAppearsWhereverTheToolsPrintIt) {
  const std::string all = std::string(kPassword) + " " + kToken + " " + kUser + " " + kEmail + "\n";
  runner.Script("nmcli connection show", {.stdoutText = "vpn.data: user = " + std::string(kUser) + ", password-flags = 0\n"});
  runner.Script("journalctl", {.stdoutText = "login of " + std::string(kUser) + " with " + kPassword + "\n" + all});
  runner.Script("ip -4 route", {.stdoutText = all});
  ASSERT_TRUE(file::WriteAtomically(places.target, "{\"user\":\"" + std::string(kUser) + "\",\"token\":\"" + kToken + "\"}").ok());
  const std::string report = Build();

  struct Secret {
    std::string what, text;
  };
  const Secret secrets[] = {
      {"password", kPassword},
      {"password without its escape", "pa$$\"w0rd"},
      {"token", kToken},
      {"full user name", kUser},
      {"the user name's local part", "annabel.lee"},
      {"e-mail address", kEmail},
      {"user id", "u-778899"},
  };
  for (const Secret& s : secrets) EXPECT_EQ(report.find(s.text), std::string::npos) << s.what << "\n" << report;
  EXPECT_NE(report.find("user: an\u2026\n"), std::string::npos);
  EXPECT_NE(report.find("password: (set, not shown)\n"), std::string::npos);
  EXPECT_NE(report.find("vpn.data: user = an\u2026, password-flags = 0\n"), std::string::npos);
  EXPECT_NE(report.find("login of an\u2026 with (password)\n"), std::string::npos);
  EXPECT_NE(report.find("{\"user\":\"an\u2026\",\"token\":\"(token)\"}"), std::string::npos);
}

TEST_F(ReportTest, EscapedAndBounded) {
  // A terminal escape, a carriage return and invalid UTF-8 from a tool.
  runner.Script("nmcli device status", {.stdoutText = "eth0 \x1b[31mred\r\xff\n"});
  // Every tool prints as much as the runner keeps.
  runner.Script("ip", {.stdoutText = std::string(200 * 1024, 'r')});
  runner.Script("journalctl", {.stdoutText = std::string(200 * 1024, 'j')});
  runner.Script("nmcli connection", {.stdoutText = std::string(200 * 1024, 'n')});
  runner.Script("nft", {.stdoutText = std::string(200 * 1024, 'f')});
  const std::string report = Build();
  EXPECT_NE(report.find("eth0 \\x1B[31mred\\r\\xFF\n"), std::string::npos);
  EXPECT_LE(report.size(), kReportLimit);
  EXPECT_TRUE(report.ends_with("[report cut: it may hold at most 1 MiB]\n")) << report.substr(report.size() - 200);
  for (char c : report) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    if (c != '\n' && static_cast<unsigned char>(c) < 0x20) break;
  }
}

TEST(ShortUserNameTest, TwoCharactersAndAnEllipsis) {
  EXPECT_EQ(ShortUserName("annabel"), "an\u2026");
  EXPECT_EQ(ShortUserName("\u00e9mile"), "\u00e9m\u2026");
  EXPECT_EQ(ShortUserName("ann"), "\u2026");
  EXPECT_EQ(ShortUserName(""), "\u2026");
}

}  // namespace
}  // namespace quellor::problemreport
