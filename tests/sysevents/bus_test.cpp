// The bus watch against a private bus the test starts: signals from the
// owners of NetworkManager's and logind's names become events, the same
// signals from anybody else do not, and a bus that goes away is joined
// again once it is back.
#include "sysevents/bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "events.h"
#include "process/runner.h"

extern char** environ;

namespace quellor::sysevents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kActive = "/org/freedesktop/NetworkManager/ActiveConnection/3";

// A dbus-daemon of the test's own, listening on a socket in `dir`.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : address_("unix:path=" + (dir / "bus").string()) { start(); }
  ~PrivateBus() { stop(); }
  const std::string& address() const { return address_; }

  void start() {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address_, "--print-address=3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // It prints its address once it listens.
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    char buf[256];
    ASSERT_GT(::read(out[0], buf, sizeof buf), 0);
    ::close(out[0]);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// A client of that bus that owns names and sends signals under them.
class Peer {
 public:
  explicit Peer(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
  }
  ~Peer() { sd_bus_flush_close_unref(bus_); }
  void Own(const char* name) { ASSERT_GE(sd_bus_request_name(bus_, name, 0), 0) << name; }
  void Release(const char* name) {
    ASSERT_GE(sd_bus_release_name(bus_, name), 0);
    sd_bus_flush(bus_);
  }
  void VpnState(const char* path, std::uint32_t state, std::uint32_t reason) {
    ASSERT_GE(sd_bus_emit_signal(bus_, path, "org.freedesktop.NetworkManager.VPN.Connection", "VpnStateChanged",
                                 "uu", state, reason),
              0);
    sd_bus_flush(bus_);
  }
  void PrepareForSleep(bool sleeping) {
    ASSERT_GE(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", static_cast<int>(sleeping)),
              0);
    sd_bus_flush(bus_);
  }

  // Sends a signal to each other connection of the bus alone rather than
  // to everyone: the broker passes such a signal whatever its sender owns.
  void SendToEachOther(const char* member, const char* types, ...) {
    char** names = nullptr;
    ASSERT_GE(sd_bus_list_names(bus_, &names, nullptr), 0);
    const char* self = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(bus_, &self), 0);
    for (char** name = names; *name != nullptr; ++name) {
      if ((*name)[0] == ':' && std::strcmp(*name, self) != 0) {
        sd_bus_message* m = nullptr;
        EXPECT_GE(sd_bus_message_new_signal(bus_, &m, kActive, "org.freedesktop.NetworkManager.VPN.Connection",
                                            member),
                  0);
        EXPECT_GE(sd_bus_message_set_destination(m, *name), 0);
        va_list args;
        va_start(args, types);
        EXPECT_GE(sd_bus_message_appendv(m, types, args), 0);
        va_end(args);
        EXPECT_GE(sd_bus_send(bus_, m, nullptr), 0);
        sd_bus_message_unref(m);
      }
      std::free(*name);
    }
    std::free(names);
    sd_bus_flush(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
};

class BusWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quellor-bus-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    bus_.emplace(dir_);
    watch_.emplace(events_.sink(), log_, bus_->address(), 50ms);
    ASSERT_TRUE(watch_->Open().ok());
    loop_.Add(&*watch_);
    loop_.Start();
  }
  void TearDown() override {
    loop_.Stop();
    watch_.reset();
    bus_.reset();
    fs::remove_all(dir_);
  }
  // Sends a signal as dbus-send does, from a client that owns no name.
  void send(std::vector<std::string> args) {
    args.insert(args.begin(), {"dbus-send", "--bus=" + bus_->address(), "--type=signal"});
    process::ProcessRunner runner;
    const process::RunResult out = runner.Run(args, {.name = "dbus-send", .limit = 10s});
    ASSERT_TRUE(out.err.ok()) << out.err.message() << out.stderrText;
  }

  fs::path dir_;
  std::optional<PrivateBus> bus_;
  Events events_;
  std::ostringstream logged_;
  LogSink log_{logged_};
  std::optional<BusWatch> watch_;
  eventloop::EventLoop loop_;
};

TEST_F(BusWatchTest, TheOwnersSignalsBecomeEvents) {
  Peer nm(bus_->address());
  nm.Own("org.freedesktop.NetworkManager");
  // NetworkManager coming onto the bus can bring a connection up again.
  EXPECT_EQ(events_.Take(1), std::vector<std::string>{"network changed"});
  nm.Own("org.freedesktop.login1");

  nm.VpnState(kActive, 5, 1);  // activated: nothing to tell
  nm.VpnState(kActive, 7, 4);
  EXPECT_EQ(events_.Take(1), std::vector<std::string>{
                                 "dropped: the VPN service stopped unexpectedly [" + std::string(kActive) + "]"});
  nm.VpnState(kActive, 6, 10);
  EXPECT_EQ(events_.Take(1), std::vector<std::string>{"dropped: invalid VPN secrets [" + std::string(kActive) + "]"});

  nm.PrepareForSleep(true);
  nm.PrepareForSleep(false);
  EXPECT_EQ(events_.Take(2), (std::vector<std::string>{"sleep", "resume"}));

  nm.Release("org.freedesktop.NetworkManager");
  EXPECT_EQ(events_.Take(1), std::vector<std::string>{"dropped: NetworkManager stopped []"});
  nm.Own("org.freedesktop.NetworkManager");
  EXPECT_EQ(events_.Take(1), std::vector<std::string>{"network changed"});
}

TEST_F(BusWatchTest, TheSameSignalsFromAnybodyElseAreNotHeard) {
  Peer owner(bus_->address());
  owner.Own("org.freedesktop.NetworkManager");
  owner.Own("org.freedesktop.login1");
  send({"/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true"});
  send({kActive, "org.freedesktop.NetworkManager.VPN.Connection.VpnStateChanged", "uint32:7", "uint32:2"});
  // Signals on one bus arrive in order: the owner's comes after those.
  owner.PrepareForSleep(false);
  EXPECT_EQ(events_.Take(2), (std::vector<std::string>{"network changed", "resume"}));
}

TEST_F(BusWatchTest, SignalsSentToTheWatchAloneAreNotHeardAndLargeOnesArePassedOver) {
  Peer owner(bus_->address());
  owner.Own("org.freedesktop.login1");
  Peer outsider(bus_->address());
  outsider.SendToEachOther("VpnStateChanged", "uu", 7u, 2u);
  // Longer than any signal the watch reads: dropped unread, in pieces.
  const std::string filler(200 * 1024, 'x');
  outsider.SendToEachOther("Filler", "s", filler.c_str());
  outsider.SendToEachOther("VpnStateChanged", "uu", 6u, 9u);
  owner.PrepareForSleep(true);
  EXPECT_EQ(events_.Take(1), std::vector<std::string>{"sleep"});
  EXPECT_EQ(logged_.str(), "");
}

TEST_F(BusWatchTest, ABusThatWentAwayIsJoinedAgain) {
  bus_->stop();
  bus_->start();
  Peer logind(bus_->address());
  logind.Own("org.freedesktop.login1");
  // The watch joins within its pause; until then a signal is not heard.
  std::vector<std::string> told;
  for (int i = 0; i < 100 && told.empty(); ++i) {
    logind.PrepareForSleep(true);
    told = events_.Take(0);
    if (told.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(told.empty());
  EXPECT_EQ(told.front(), "sleep");
  EXPECT_NE(logged_.str().find("connecting again"), std::string::npos) << logged_.str();
  EXPECT_NE(logged_.str().find("System bus connected again"), std::string::npos) << logged_.str();
}

}  // namespace
}  // namespace quellor::sysevents
