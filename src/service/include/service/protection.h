// What the firewall table of ours holds, from what is wanted, and keeping
// it so: the kill switch while it is on and a connection is wanted, the
// leak guard while a wanted tunnel is up with the switch off, nothing
// otherwise. Loads again, with one log line, a table somebody removed or
// changed, and follows the host's LAN as its subnets change.
//
// The connection owner decides what is wanted, in its turns; the event
// loop's thread only puts back what was last applied.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/log_sink.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "eventloop/loop.h"
#include "killswitch/killswitch.h"
#include "killswitch/ruleset.h"
#include "killswitch/tablewatch.h"
#include "hostnet/lan.h"

namespace quellor::service {

// What the host looks like now, for the rules: its LAN, its links' DHCP
// servers and the users that carry the tunnel.
using HostSource = std::function<killswitch::Host()>;

// The host as the kernel and NetworkManager tell it: the attached subnets
// of the physical links and the DHCP servers of NetworkManager's leases
// (each none when it cannot be read), and the tunnel's users.
killswitch::Host ReadHost(sysutils::Runner& runner);

// What the table should hold.
struct Wanted {
  bool killSwitch = false;  // the setting
  killswitch::LanAccess lan = killswitch::LanAccess::Block;
  std::optional<killswitch::Passage> connection = {};  // the wanted connection's tunnel; none: none is wanted
  bool tunnelUp = false;                          // the wanted tunnel is up (the leak guard's time)

  // Which ruleset this asks for: the kill switch's, the leak guard's, or
  // none (the table lifted).
  enum class Rules { None, KillSwitch, LeakGuard };
  Rules RulesAsked() const;
};

class Protection {
 public:
  // `host` empty: only the tunnel's users are known of the host.
  Protection(killswitch::KillSwitch& killSwitch, HostSource host, LogSink& log);
  ~Protection();
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  // Makes the table hold what `wanted` asks: loads the ruleset (the kill
  // switch's kept for the next boot, the guard's not), or lifts the table
  // when nothing is asked and something of ours may be loaded. On failure
  // whatever was in force stays, and so does what was wanted before.
  Error Apply(const Wanted& wanted) EXCLUDES(mu_);

  // Lifts the table whatever was applied (the way out of rules a failed
  // lift left behind) and wants nothing of it.
  Error Lift() EXCLUDES(mu_);

  // At the service's start: with the kill switch on, loads the rules a
  // wanted connection left for the next boot (true when there were some);
  // any other table or file of ours is lifted.
  Result<bool> Settle(bool killSwitchOn) EXCLUDES(mu_);

  // The kill switch's rules are loaded and match what was written, now.
  bool Blocking() const;
  // Some rules of ours are asked for (kill switch or leak guard).
  bool Holding() const { return asked_ != Wanted::Rules::None; }

  // Starts watching the table and the LAN as sources of `loop`, which
  // must outlive this; failures of a watch are returned, the other watch
  // still runs. Once.
  Error Watch(eventloop::EventLoop& loop) EXCLUDES(mu_);

  // What the loop does on a notice; public so that tests can call them
  // without the kernel's notices.
  // Loads the table again when it is gone or differs from what was loaded;
  // `gone`: it is known to be gone, nft is not asked.
  void Reassert(bool gone = false) EXCLUDES(mu_);
  // Writes the rules again when the host's LAN or DHCP servers changed
  // what they say.
  void FollowHost() EXCLUDES(mu_);

 private:
  Result<std::string> rulesFor(const Wanted& wanted, const killswitch::Host& host) const;
  Error load(const std::string& rules, Wanted::Rules kind) REQUIRES(mu_);
  // What the rules for `wanted` need to know of the host.
  killswitch::Host hostFor(const Wanted& wanted) const;

  killswitch::KillSwitch& killSwitch_;
  HostSource host_;
  LogSink& log_;

  // Held across nft's runs, so that the loop's loads and the connection
  // owner's never cross. Taken after a turn of the connection gate.
  mutable Mutex mu_;
  Wanted wanted_ GUARDED_BY(mu_);
  // The text loaded now; empty after a restore at start (the rules file
  // holds it) or when nothing is.
  std::string loadedText_ GUARDED_BY(mu_);
  // What is asked of the table now; read without mu_ by the status.
  std::atomic<Wanted::Rules> asked_{Wanted::Rules::None};

  killswitch::TableWatch tableWatch_;
  hostnet::LanWatch lanWatch_;
  eventloop::EventLoop* loop_ = nullptr;
  std::optional<eventloop::Readable> tableSource_;
  std::optional<eventloop::Readable> lanSource_;
};

}  // namespace quellor::service
