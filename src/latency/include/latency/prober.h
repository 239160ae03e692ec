// The round trips to a list of servers, measured from this host's own
// sockets: a TCP connect to the port when the target names one (a refusal
// is an answer too: it took one round trip), an ICMP echo otherwise. At
// most Limits::inFlight probes wait for an answer at once; one that has
// none after Limits::each is `no answer`, and the whole round ends by
// Limits::round. Nothing is measured but what is asked, when it is asked.
//
// The sockets can carry a mark and be bound to one device, so that the
// firewall lets the probes pass and the routing never takes them into a
// tunnel (see SocketOptions).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quellor::latency {

struct Target {
  std::string address;  // IPv4 or IPv6, as text
  int tcpPort = 0;      // 0: an ICMP echo
};

struct Outcome {
  bool measured = false;  // false: the round ended before this probe had its time
  bool answered = false;
  std::chrono::microseconds roundTrip{0};
};

struct Limits {
  std::size_t inFlight = 64;
  std::chrono::milliseconds each{1000};
  std::chrono::milliseconds round{2000};
};

// The seam the service measures through; tests give their own.
class Prober {
 public:
  virtual ~Prober() = default;
  // One outcome per target, in the targets' order.
  virtual std::vector<Outcome> Probe(std::span<const Target> targets, const Limits& limits) = 0;
};

struct SocketOptions {
  // The device every probe leaves by, asked at each round; empty: the
  // routing decides.
  std::function<std::string()> device = {};
  // SO_MARK of every probe's socket; 0: none.
  std::uint32_t mark = 0;
};

class SocketProber final : public Prober {
 public:
  explicit SocketProber(SocketOptions options = {}) : options_(std::move(options)) {}
  std::vector<Outcome> Probe(std::span<const Target> targets, const Limits& limits) override;
  // The most probes that waited at once in the last round.
  std::size_t PeakInFlight() const { return peak_; }

 private:
  SocketOptions options_;
  std::size_t peak_ = 0;
  std::uint16_t round_ = 0;
};

// The device of the main table's default route (IPv4, else IPv6) on a
// physical link (Ethernet-like, not point-to-point); empty when there is
// none. A tunnel's routes never name it, so probes bound to it measure the
// path outside the tunnel.
std::string PhysicalDefaultDevice();

}  // namespace quellor::latency
