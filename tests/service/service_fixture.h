// A Service on an ephemeral loopback port: properties, templates, profile
// directory and os-release in a temporary directory, a recording runner, a
// fake account API, a host name the test can change, and waits recorded
// instead of slept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "fake_account_api.h"
#include "httpserver/server.h"
#include "killswitch/nft_firewall.h"
#include "networkmanager/networkmanager.h"
#include "service/service.h"
#include "localapi/authtoken.h"
#include "accountapi/inprocess.h"
#include "support/fake_peers.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/recording_runner.h"
#include "support/fake_relay_host.h"
#include "networkmanager/release.h"

namespace quellor::service {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("quellor-service");
    dir_ = temp_->path();
    propertiesPath_ = dir_ + "/quellor_service.conf";
    std::filesystem::create_directories(dir_ + "/templates");
    std::filesystem::create_directories(dir_ + "/connections");
    for (const char* name : {"pptp", "openvpn", "openvpn256", "scintra"}) {
      std::ofstream(dir_ + "/templates/" + name + ".tmpl")
          << name << " {{.ServerName}} {{.Username}} {{.Password}} {{.ServerHost}}:{{.ServerPort}}\n";
    }
    std::ofstream(dir_ + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n";
    accountApi_ = std::make_unique<quellor::testing::FakeAccountApi>();
    release_ = std::make_unique<networkmanager::Release>(
        networkmanager::ReleaseFiles{dir_ + "/os-release", dir_ + "/redhat-release"});
    api_ = std::make_unique<accountapi::HttpsAccountApi>(accountApi_->Url(), toolLog_);
    networkManager_ = std::make_unique<networkmanager::NetworkManager>(
        runner_, *release_, toolLog_,
        networkmanager::Paths{dir_ + "/templates/", dir_ + "/connections/",
                              dir_ + "/quellor_scintra.sh"},
        [this](std::chrono::seconds s) {
          std::lock_guard<std::mutex> lock(hostMutex_);
          sleeps_.push_back(s.count());
        },
        networkmanager::ToolLimits{}, &relayHost_);
    firewall_ = std::make_unique<killswitch::NftFirewall>(runner_, dir_ + "/killswitch.nft");
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    router_.reset();
    service_.reset();
    firewall_.reset();
    networkManager_.reset();
    accountApi_.reset();
    temp_.reset();
  }

  Dependencies dependencies() {
    return Dependencies{
        .propertiesPath = propertiesPath_,
        .targetPath = targetPath(),
        .hostname = [this]() -> Result<std::string> {
          std::lock_guard<std::mutex> lock(hostMutex_);
          ++hostLookups_;
          hostLooked_.notify_all();
          if (hostname_.empty()) return {{}, Error::IOError("host name unreadable")};
          return {hostname_, {}};
        },
        .release = *release_,
        .accountApi = *api_,
        .networkManager = *networkManager_,
        .firewall = *firewall_,
        .log = toolLog_,
        .now = [] { return std::time_t{1797418931}; },  // 2026-12-16T11:02:11Z
        .bootIdPath = dir_ + "/boot_id",
        // A retry comes only when a test makes it due.
        .supervisorConfig = {.firstRetry = std::chrono::hours(1), .longestWait = std::chrono::hours(1)},
        .prober = prober_,
        .splitPlacement = splitPlacement_ ? splitPlacement_() : nullptr,
        .sessionFinder = sessionFinder_,
    };
  }

  // Finds a caller's SSH login; unset: the kernel is asked.
  SessionFinder sessionFinder_;

  // Where excluded programs go; unset: as on a host without cgroup v2.
  std::function<std::unique_ptr<split::Placement>()> splitPlacement_;

  // What the latency routes measure through; null: the host's sockets.
  latency::Prober* prober_ = nullptr;

  // Starts the service on the properties file as it stands, after ending
  // the one a test started before.
  void start() {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    service_.reset();
    service_ = std::make_unique<Service>(dependencies());
    service_->LoadProperties();
    router_ = std::make_unique<httpserver::Router>(logSink_, faultSink_);
    service_->Register(*router_);
    server_ = std::make_unique<httpserver::Server>(*router_, root_.gate);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Run(); });
  }

  void setHostname(std::string name) {
    std::lock_guard<std::mutex> lock(hostMutex_);
    hostname_ = std::move(name);
  }

  // How often the service has read the host name: once per request, in
  // the token check before the route's handler.
  int hostLookups() {
    std::lock_guard<std::mutex> lock(hostMutex_);
    return hostLookups_;
  }
  // Waits until the host name was read `count` times; false if that did
  // not happen within a minute.
  bool waitForHostLookups(int count) {
    std::unique_lock<std::mutex> lock(hostMutex_);
    return hostLooked_.wait_for(lock, std::chrono::minutes(1), [&] { return hostLookups_ >= count; });
  }

  std::string authHeader() {
    std::lock_guard<std::mutex> lock(hostMutex_);
    return "Authorization: Token " + localapi::Md5B64(hostname_);
  }

  // A request with the right token.
  quellor::testing::HttpAnswer call(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    return quellor::testing::Request(port_, method, path, {authHeader()}, body);
  }

  void writeProperties(const std::string& text) { std::ofstream(propertiesPath_) << text; }

  // The supervisor's target file.
  std::string targetPath() const { return dir_ + "/target.json"; }

  std::string readProperties() {
    std::ifstream in(propertiesPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Made anew by each SetUp, so that a test may start over within itself.
  std::optional<testsupport::TempDir> temp_;
  std::string dir_;
  std::string propertiesPath_;
  std::mutex hostMutex_;
  std::condition_variable hostLooked_;
  int hostLookups_ = 0;
  std::string hostname_ = "testhost";
  std::ostringstream log_;
  std::ostringstream faults_;
  LogSink logSink_{log_};
  LogSink faultSink_{faults_};
  // What the service, the connection manager and the account API client
  // write; shown with the test's output.
  LogSink toolLog_{std::cout};
  testsupport::RecordingRunner runner_;
  testsupport::FakeRelayHost relayHost_{runner_};
  std::vector<std::int64_t> sleeps_;
  std::unique_ptr<quellor::testing::FakeAccountApi> accountApi_;
  std::unique_ptr<networkmanager::Release> release_;
  std::unique_ptr<accountapi::AccountApi> api_;
  std::unique_ptr<networkmanager::NetworkManager> networkManager_;
  std::unique_ptr<killswitch::NftFirewall> firewall_;
  std::unique_ptr<Service> service_;
  quellor::testing::RootGate root_;
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quellor::service
