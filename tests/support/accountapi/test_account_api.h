// The test account API for C++ tests: starts server.py (in this folder)
// over HTTPS on a free loopback port, with a throwaway CA and certificate
// made in a scratch directory, scripts its answers and reads back the
// requests it received. One instance per test; the destructor stops the
// server and removes the directory.
//
// Link the CMake target quellor_test_accountapi to get this header.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace quellor::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  // The value of the first header of that name (any letter case).
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return (a | 0x20) == (b | 0x20);
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class TestAccountApi {
 public:
  TestAccountApi() {
    run({"certs", dir_ + "/certs"});
    std::vector<std::string> args = {"serve", "--cert", dir_ + "/certs/server.pem", "--key",
                                     dir_ + "/certs/server.key", "--state", dir_ + "/state"};
    pid_ = spawn(args);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0) {
      std::ifstream in(dir_ + "/state/port");
      if (!(in >> port_)) port_ = 0;
      int status = 0;
      if (port_ == 0 && (::waitpid(pid_, &status, WNOHANG) == pid_ ||
                         std::chrono::steady_clock::now() > deadline)) {
        pid_ = -1;
        throw std::runtime_error("the test account API did not start");
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~TestAccountApi() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  TestAccountApi(const TestAccountApi&) = delete;
  TestAccountApi& operator=(const TestAccountApi&) = delete;

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string CaFile() const { return dir_ + "/certs/ca.pem"; }
  const std::string& Dir() const { return dir_; }

  // The answer for every request, or for requests whose "username" header
  // is `user`: {"status", "body", "body_bytes", "delay", "headers"}.
  void Answer(const nlohmann::json& answer, const std::string& user = {}) const {
    if (user.empty()) {
      write(dir_ + "/state/answer.json", answer.dump());
    } else {
      std::filesystem::create_directories(dir_ + "/state/answers");
      write(dir_ + "/state/answers/" + user + ".json", answer.dump());
    }
  }
  void Answer(int status, const std::string& body, double delaySeconds = 0) const {
    Answer(nlohmann::json{{"status", status}, {"body", body}, {"delay", delaySeconds}});
  }

  // The answer for the next request not yet answered from the queue.
  void Queue(const nlohmann::json& answer) {
    std::filesystem::create_directories(dir_ + "/state/queue");
    char name[32];
    std::snprintf(name, sizeof name, "%06d.json", queued_++);
    write(dir_ + "/state/queue/" + name, answer.dump());
  }

  std::vector<RecordedRequest> Requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(dir_ + "/state/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      RecordedRequest r{j.at("method"), j.at("path"), {}};
      for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
      out.push_back(std::move(r));
    }
    return out;
  }

  // A CA of its own, unrelated to the server's certificate.
  std::string OtherCaFile() const {
    run({"certs", dir_ + "/other"});
    return dir_ + "/other/ca.pem";
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path);
  }

  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/usr/bin/python3", QUELLOR_ACCOUNTAPI_SERVER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + all[0]);
    }
    return pid;
  }

  static void run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("server.py " + args.at(0) + " failed");
    }
  }

  testsupport::TempDir temp_{"accountapi"};
  const std::string dir_ = temp_.path();
  pid_t pid_ = -1;
  int port_ = 0;
  int queued_ = 0;
};

}  // namespace quellor::testsupport
