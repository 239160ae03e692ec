// A Service on an ephemeral loopback port with its properties in a
// temporary directory and a host name the test can change.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "httpserver/server.h"
#include "service/service.h"
#include "serviceserver/authtoken.h"
#include "support/http_client.h"

namespace quellor::service {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellor-service-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    propertiesPath_ = dir_ + "/quellor_service.conf";
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    router_.reset();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  virtual Dependencies dependencies() {
    Dependencies deps;
    deps.propertiesPath = propertiesPath_;
    deps.hostname = [this]() -> Result<std::string> {
      std::lock_guard<std::mutex> lock(hostMutex_);
      if (hostname_.empty()) return {{}, Error::New("host name unreadable")};
      return {hostname_, {}};
    };
    return deps;
  }

  // Starts the service on the properties file as it stands.
  void start() {
    service_ = std::make_unique<Service>(dependencies());
    service_->LoadProperties();
    router_ = std::make_unique<httpserver::Router>(log_, faults_);
    service_->Register(*router_);
    server_ = std::make_unique<httpserver::Server>(*router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Run(); });
  }

  void setHostname(std::string name) {
    std::lock_guard<std::mutex> lock(hostMutex_);
    hostname_ = std::move(name);
  }

  std::string authHeader() {
    std::lock_guard<std::mutex> lock(hostMutex_);
    return "Authorization: Token " + serviceserver::Md5B64(hostname_);
  }

  // A request with the right token.
  quellor::testing::HttpAnswer call(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    return quellor::testing::Request(port_, method, path, {authHeader()}, body);
  }

  void writeProperties(const std::string& text) { std::ofstream(propertiesPath_) << text; }

  std::string readProperties() {
    std::ifstream in(propertiesPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string propertiesPath_;
  std::mutex hostMutex_;
  std::string hostname_ = "testhost";
  std::ostringstream log_;
  std::ostringstream faults_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quellor::service
