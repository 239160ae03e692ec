// A connection manager over a temporary directory (templates, profiles,
// release files), a recording runner and a relay host that notes its
// calls there; waits are recorded, not slept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "networkmanager/networkmanager.h"
#include "support/fake_relay_host.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quellor::networkmanager {

class NetworkManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir + "/templates");
    std::filesystem::create_directories(dir + "/connections");
    server.IP = "203.0.113.7";
    server.Name = "Alpha West";
    server.Hostname = "alpha.quellor.example";
  }

  // A CentOS 6 release file makes the system legacy.
  void setLegacy(bool legacy) {
    if (legacy) {
      std::ofstream(dir + "/redhat-release") << "CentOS release 6.10 (Final)\n";
    } else {
      std::filesystem::remove(dir + "/redhat-release");
    }
  }

  NetworkManager make() {
    return NetworkManager(runner, networkmanager::Release({dir + "/os-release", dir + "/redhat-release"}), logSink,
                          Paths{templates.empty() ? dir + "/templates/" : templates, dir + "/connections/", "/usr/sbin/quellor_scintra.sh"},
                          [this](std::chrono::seconds s) { runner.Note("sleep " + std::to_string(s.count())); },
                          {}, &relayHost);
  }

  std::string profilePath() const { return dir + "/connections/Quellor"; }

  // What the connection manager wrote to its log since the last call.
  std::string takeLog() {
    std::string text = logText.str();
    logText.str("");
    return text;
  }

  testsupport::TempDir temp{"quellor-nm"};
  const std::string dir = temp.path();
  std::string templates;  // empty: the fixture's own template directory
  testsupport::RecordingRunner runner;
  testsupport::FakeRelayHost relayHost{runner};
  std::ostringstream logText;
  LogSink logSink{logText};
  accountsettings::QuellorServer server;
};

}  // namespace quellor::networkmanager
