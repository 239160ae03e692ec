// An account API for in-process tests: answers GET /settings per user name
// with a scripted status and body, and records the headers it received.
// Hold() keeps one user's answers back until Release(), so a test can make
// other requests happen while the service waits for one. Stop() makes it
// unreachable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/router.h"
#include "httpserver/server.h"
#include "support/fake_peers.h"

namespace quellor::testing {

class FakeAccountApi {
 public:
  using Headers = std::map<std::string, std::string>;  // names lower-cased

  FakeAccountApi() {
    router_.AddGroup("").GET("/settings", [this](httpserver::Context& ctx) {
      std::unique_lock<std::mutex> lock(mutex_);
      Headers seen;
      for (const auto& [name, value] : ctx.request().headers) {
        std::string key = name;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen[key] = value;
      }
      requests_.push_back(seen);
      if (held_ && *held_ == seen["username"]) {
        ++heldRequests_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
      }
      auto it = answers_.find(seen["username"]);
      if (it == answers_.end()) {
        ctx.JSON(401, "{}");
      } else {
        ctx.JSON(it->second.first, it->second.second);
      }
    });
    server_ = std::make_unique<httpserver::Server>(router_, root_.gate);
    if (!server_->Listen("127.0.0.1:0").ok()) throw std::runtime_error("fake account API cannot listen");
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port());
    thread_ = std::thread([this] { server_->Run(); });
  }

  ~FakeAccountApi() { Stop(); }

  const std::string& Url() const { return url_; }

  // The answer for the (trimmed) user name; others get 401 "{}".
  void Answer(const std::string& username, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[username] = {status, std::move(body)};
  }

  std::vector<Headers> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // From now on, requests for `username` wait (recorded, unanswered) until
  // Release(); the answer is the one scripted when they are released.
  void Hold(const std::string& username) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = username;
    heldRequests_ = 0;
  }

  // Waits until a held request has arrived; false if none came within a
  // minute.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return heldRequests_ > 0; });
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.reset();
    changed_.notify_all();
  }

  void Stop() {
    if (!server_) return;
    Release();
    server_->Stop();
    thread_.join();
    server_.reset();
  }

 private:
  std::ostringstream log_;
  LogSink logSink_{log_};
  RootGate root_;
  httpserver::Router router_{logSink_, logSink_};
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::string url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> held_;
  int heldRequests_ = 0;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Headers> requests_;
};

}  // namespace quellor::testing
