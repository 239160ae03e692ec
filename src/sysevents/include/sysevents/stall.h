// Tells a tunnel that carries nothing back, and how it fares: the device's
// counters, read once a second, four times a second while something goes
// out through it, and echo probes through the tunnel to an address inside
// it (the VPN's name server).
// - Something went out with nothing back for `answerWait`: the address is
//   probed once per `probeEvery`; once `probes` probes went unanswered (the
//   last for `lastAnswer`) the tunnel is stalled. Anything received (a
//   probe's answer too) ends it.
// - An idle tunnel is probed once per `idleProbe` at most: the server's
//   keepalives end in the tunnel's program and never reach the device, so
//   silence alone says nothing; a dead idle tunnel then fails its probes.
// - Without an address to probe, sending with nothing back for longer
//   than `allowance` is a stall. An address that never answered is
//   trusted only while others' traffic gets nothing back either (not
//   every gateway answers echoes); an idle tunnel stops probing it.
// - A read much later than due (the host slept) starts the watch afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "sysevents/sink.h"

namespace quellor::sysevents {

// The bytes a device has received and sent.
struct Traffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// The counters of `device`: /sys/class/net/DEVICE/statistics/{rx,tx}_bytes
// under `sysfs`. An invalid input for a name that is no interface name.
Result<Traffic> ReadTraffic(const std::string& device, const std::string& sysfs = "/sys");

// Echo requests through one device and their answers.
class Echo {
 public:
  virtual ~Echo() = default;
  // Sends from now on through `device` only (ending an earlier use).
  virtual Error Open(const std::string& device) = 0;
  virtual void Close() = 0;
  // The descriptor answers arrive on; -1: none.
  virtual int Fd() const = 0;
  // Sends request number `sequence` to the IPv4 `address`.
  virtual Error Send(const std::string& address, std::uint16_t sequence) = 0;
  // The sequence numbers of the answers that have arrived since the last
  // call.
  virtual std::vector<std::uint16_t> Answers() = 0;
};

// ICMP echo over a raw socket bound to the device: the service's own
// traffic, which the tunnel's rules let through and which never takes the
// physical link.
class IcmpEcho final : public Echo {
 public:
  IcmpEcho() = default;
  ~IcmpEcho() override { Close(); }
  IcmpEcho(const IcmpEcho&) = delete;
  IcmpEcho& operator=(const IcmpEcho&) = delete;

  Error Open(const std::string& device) override;
  void Close() override;
  int Fd() const override { return fd_; }
  Error Send(const std::string& address, std::uint16_t sequence) override;
  std::vector<std::uint16_t> Answers() override;

 private:
  int fd_ = -1;
  std::uint16_t id_ = 0;
};

struct StallRules {
  std::chrono::milliseconds interval{1000};    // between counter reads of an idle tunnel
  // Between reads while something goes out: the silence is timed
  // from the last read that saw something come back, so this is how late
  // the watch may learn that the server fell silent.
  std::chrono::milliseconds busyInterval{250};
  std::chrono::milliseconds answerWait{2000};  // sent with nothing back this long: probe
  std::chrono::milliseconds probeEvery{1000};
  int probes = 3;                              // unanswered before it is a stall
  // How long the last of those probes waits for its answer: an echo
  // through a tunnel comes back within a fraction of a second or not at
  // all, and every moment spent waiting is one the traffic is lost.
  std::chrono::milliseconds lastAnswer{500};
  std::chrono::milliseconds idleProbe{25000};  // the least time between probes of an idle tunnel
  std::chrono::milliseconds allowance{30000};  // without an address to probe
  std::chrono::milliseconds gap{5000};         // a read this late after the last: the host slept
};

// The address a probe through `device` goes to: the peer of a
// point-to-point address, else the first host of its IPv4 network (where
// tunnel servers sit), unless that is the device's own. Empty when the
// device holds no IPv4 address.
std::string TunnelGateway(const std::string& device);

// How the watched tunnel fares, for the status.
struct Health {
  std::optional<TimePoint> lastHeard;  // something came back through it
  std::optional<Clock::duration> roundTrip;  // of the last probe answered
};

class StallWatch final : public Source {
 public:
  using Counter = std::function<Result<Traffic>(const std::string& device)>;

  // `echo`: null for none (no probes are sent).
  explicit StallWatch(Sink sink, Counter counter = [](const std::string& d) { return ReadTraffic(d); },
                      std::unique_ptr<Echo> echo = std::make_unique<IcmpEcho>(), StallRules rules = {});

  // Watches `device` from `now` on, probing `probeAddress` (empty: no
  // probes). Replaces an earlier watch. On the loop's thread.
  void Watch(const std::string& device, const std::string& probeAddress, TimePoint now);
  void Unwatch();

  // From any thread.
  Health Current() const EXCLUDES(mu_);
  // Probes sent since the watch began, for the figures.
  std::uint64_t ProbesSent() const EXCLUDES(mu_);

  int Fd() override;
  short Events() override;
  std::optional<TimePoint> Deadline() override;
  void Dispatch(short ready, TimePoint now) override;

 private:
  void read(TimePoint now);
  // What the counters read at `now` tell, against those of the read at
  // `previous`.
  void judge(TimePoint now, TimePoint previous, const Traffic& before, const Traffic& count);
  void heard(TimePoint now);
  void probe(TimePoint now);
  void restart(TimePoint now);
  // When the next read is due: sooner while traffic flows or probes wait.
  TimePoint nextRead(TimePoint now, bool busy) const;
  // When the next probe (or the verdict on the last) falls due while
  // traffic goes unanswered; empty: none.
  std::optional<TimePoint> probeDue() const;

  Sink sink_;
  Counter counter_;
  std::unique_ptr<Echo> echo_;
  StallRules rules_;
  std::string device_;  // empty: nothing watched
  std::string address_;
  bool echoOpen_ = false;
  bool echoAnswered_ = false;  // the address answered since the watch began: its silence tells
  std::optional<Traffic> last_;          // the counters at the last read
  TimePoint lastRead_{};
  TimePoint quietSince_{};               // the last read that saw something come back (or the start)
  std::optional<TimePoint> unanswered_;  // since when something went out with nothing back
  bool othersSending_ = false;            // of the traffic unanswered, some was not a probe
  std::optional<TimePoint> lastProbe_;
  int probesUnanswered_ = 0;
  std::uint16_t sequence_ = 0;
  std::map<std::uint16_t, TimePoint> sent_;  // probes awaiting their answer
  TimePoint next_{};
  bool stalled_ = false;

  mutable Mutex mu_;
  Health health_ GUARDED_BY(mu_);
  std::uint64_t probesSent_ GUARDED_BY(mu_) = 0;
};

}  // namespace quellor::sysevents
