// The prober against addresses of the test's own namespace: a TCP
// listener and an echoing address on loopback, and behind a TUN device a
// black hole (10.77.1.0/24) and a responder (10.77.2.0/24) that answers
// echoes after a delay its address chooses; it notes when each came.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "latency/prober.h"
#include "support/netns.h"
#include "process/runner.h"

namespace quellor::latency {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answers every echo to 10.77.2.N after N * 100 ms (N = 0: never), one to
// 10.77.3.0/24 at once with "host unreachable", drops everything else, and
// keeps the time each echo request came.
class SlowResponder {
 public:
  explicit SlowResponder(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~SlowResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }

 private:
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> packet;
  };
  void run() {
    std::vector<Due> due;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 5);
      std::uint8_t buf[2048];
      while ((p.revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 28) break;
        const std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
        if (buf[9] != 1 || buf[ihl] != 8) break;  // ICMP echo requests only
        {
          std::lock_guard<std::mutex> lock(mu_);
          arrivals_.push_back(Clock::now());
        }
        if (buf[18] == 3) {
          // "host unreachable" from 10.77.3.254, quoting the request
          std::vector<std::uint8_t> error(20 + 8 + ihl + 8, 0);
          std::memcpy(error.data(), buf, 20);
          error[0] = 0x45;
          error[2] = static_cast<std::uint8_t>(error.size() >> 8);
          error[3] = static_cast<std::uint8_t>(error.size());
          error[8] = 64;
          std::memcpy(&error[16], &buf[12], 4);  // to the prober
          const std::uint8_t router[4] = {10, 77, 3, 254};
          std::memcpy(&error[12], router, 4);
          error[10] = error[11] = 0;
          error[20] = 3;
          error[21] = 1;
          std::memcpy(&error[28], buf, ihl + 8);
          const auto sum = [](const std::uint8_t* d, std::size_t len, std::uint8_t* at) {
            std::uint32_t s = 0;
            for (std::size_t i = 0; i + 1 < len; i += 2) s += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
            while (s >> 16) s = (s & 0xffff) + (s >> 16);
            at[0] = static_cast<std::uint8_t>(~s >> 8);
            at[1] = static_cast<std::uint8_t>(~s);
          };
          sum(error.data(), 20, &error[10]);
          sum(error.data() + 20, error.size() - 20, &error[22]);
          (void)!::write(fd_, error.data(), error.size());
        }
        const int n100 = buf[19];  // the last byte of the destination
        if (buf[18] == 2 && n100 > 0) {
          std::vector<std::uint8_t> reply(buf, buf + n);
          std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
          reply[ihl] = 0;  // echo reply; the checksum follows the one byte changed
          std::uint32_t sum = static_cast<std::uint32_t>(reply[ihl + 2] << 8 | reply[ihl + 3]) + 0x0800;
          sum = (sum & 0xffff) + (sum >> 16);
          reply[ihl + 2] = static_cast<std::uint8_t>(sum >> 8);
          reply[ihl + 3] = static_cast<std::uint8_t>(sum);
          due.push_back({Clock::now() + milliseconds(100 * n100), std::move(reply)});
        }
        p.revents = 0;
        pollfd again{fd_, POLLIN, 0};
        if (::poll(&again, 1, 0) > 0) p.revents = again.revents;
      }
      const auto now = Clock::now();
      for (auto it = due.begin(); it != due.end();) {
        if (it->at <= now) {
          (void)!::write(fd_, it->packet.data(), it->packet.size());
          it = due.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

class ProberTest : public ::testing::Test {
 protected:
  // lo up with 10.77.0.1; 10.77.1.0/24 and 10.77.2.0/24 routed to the responder.
  std::string setUp() {
    if (std::string why = testsupport::EnterNetworkNamespace(); !why.empty()) return why;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"}}) {
      if (!ip(args)) return "could not set up the namespace";
    }
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tun < 0) return "no /dev/net/tun";
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, "slow", IFNAMSIZ - 1);
    if (::ioctl(tun, TUNSETIFF, &req) != 0) {
      ::close(tun);
      return "no TUN device";
    }
    responder_ = std::make_unique<SlowResponder>(tun);
    if (!ip({"ip", "link", "set", "slow", "up"}) || !ip({"ip", "route", "add", "10.77.2.0/24", "dev", "slow"}) ||
        !ip({"ip", "route", "add", "10.77.1.0/24", "dev", "slow"}) ||
        !ip({"ip", "route", "add", "10.77.3.0/24", "dev", "slow"})) {
      return "could not route to the responder";
    }
    return {};
  }
  bool ip(const std::vector<std::string>& args) {
    return runner_.Run(args, {"ip", std::chrono::seconds(10)}).err.ok();
  }
  // A listener on 10.77.0.1; its port.
  int listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t size = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
  }
  void TearDown() override {
    responder_.reset();
    if (listener_ >= 0) ::close(listener_);
  }

  process::ProcessRunner runner_;
  std::unique_ptr<SlowResponder> responder_;
  int listener_ = -1;
};

#define ENTER_OR_SKIP()                                 \
  do {                                                  \
    if (std::string why = setUp(); !why.empty()) {      \
      GTEST_SKIP() << why;                              \
    }                                                   \
  } while (0)

TEST_F(ProberTest, EachKindOfServerGetsItsOutcomeWithinTheLimit) {
  ENTER_OR_SKIP();
  const int port = listen();
  const std::vector<Target> targets = {
      {"10.77.0.1", port},      // a TCP listener
      {"10.77.0.1", 1},         // nothing listens: refused, one round trip all the same
      {"10.77.0.1", 0},         // echo on loopback
      {"10.77.1.5", 0},         // black hole
      {"10.77.1.5", 443},       // black hole, TCP
      {"10.77.2.3", 0},         // answers after 300 ms
      {"10.77.2.13", 0},        // answers after 1.3 s: past the limit
      {"10.77.3.1", 0},         // a router says it cannot be reached
      {"not an address", 0},
  };
  SocketProber prober;
  const std::vector<Outcome> got = prober.Probe(targets, {});
  ASSERT_EQ(got.size(), targets.size());
  const std::vector<bool> answered = {true, true, true, false, false, true, false, false, false};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i].address + ":" + std::to_string(targets[i].tcpPort));
    EXPECT_TRUE(got[i].measured);
    EXPECT_EQ(got[i].answered, answered[i]);
  }
  EXPECT_LT(got[0].roundTrip, milliseconds(100));
  EXPECT_GE(got[5].roundTrip, milliseconds(300));
  EXPECT_LT(got[5].roundTrip, milliseconds(1000));

  // Told at once, the unreachable one frees its slot for the next.
  const std::vector<Target> unreachable(6, Target{"10.77.3.1", 0});
  std::vector<Target> then = unreachable;
  then.push_back({"10.77.2.1", 0});
  const auto start = Clock::now();
  const std::vector<Outcome> quick = prober.Probe(then, {.inFlight = 1});
  EXPECT_TRUE(quick.back().answered);
  EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "an unreachable server held its slot for the full limit";
}

TEST_F(ProberTest, NoMoreThanTheBoundWaitAtOnceAndTheRoundEndsInTime) {
  ENTER_OR_SKIP();
  // Twelve that never answer, four at a time, 150 ms each: three waves.
  // 10.77.2.200 and up would answer after 20 s and more: never within the limit.
  std::vector<Target> targets;
  for (int i = 0; i < 12; ++i) targets.push_back({"10.77.2." + std::to_string(200 + i), 0});
  SocketProber prober;
  const std::vector<Outcome> got = prober.Probe(targets, {.inFlight = 4, .each = milliseconds(150), .round = milliseconds(2000)});
  EXPECT_EQ(prober.PeakInFlight(), 4u);
  for (const Outcome& o : got) EXPECT_TRUE(o.measured && !o.answered);
  const auto arrivals = responder_->Arrivals();
  ASSERT_EQ(arrivals.size(), 12u);
  // The fifth request waits until one of the first four ran out of time.
  for (std::size_t i = 0; i + 4 < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i + 4] - arrivals[i], milliseconds(120)) << "request " << i + 4;
  }

  // A round shorter than the probes' time leaves the rest not measured.
  const std::vector<Outcome> cut =
      prober.Probe(targets, {.inFlight = 4, .each = milliseconds(1000), .round = milliseconds(300)});
  EXPECT_EQ(std::count_if(cut.begin(), cut.end(), [](const Outcome& o) { return o.measured; }), 0);
}

}  // namespace
}  // namespace quellor::latency
