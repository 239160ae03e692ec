// The live state of the VPN connection as GET /connect answers it and as
// `quellor status --json` prints it, shared by the service that writes it
// and the client that reads it:
//   {"state": ..., "server": ..., "hostname": ..., "protocol": ...,
//    "since": ..., "interface": ..., "addresses": [...],
//    "dns": [...], "killswitch": true|false, "blocking": true|false,
//    "lan": "allow"|"block", "wanted": true|false,
//    "target": {"state": ..., "server": ..., "hostname": ..., "protocol": ...},
//    "attempt": N, "failure": ..., "failureDetail": ..., "retry": ...,
//    "health": {"lastHeard": S, "roundTrip": MS},
//    "firewall": {"owned": ..., "persistent": ..., "backstop": ...}}
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "jsonform/jsonform.h"
#include "localapi/choice.h"

namespace quellor::localapi {

// Values of ConnectionJson::State.
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateDisconnecting = "disconnecting";
inline constexpr const char* kStateDisconnected = "disconnected";
inline constexpr const char* kStateReconnecting = "reconnecting";
inline constexpr const char* kStateWaitingForNetwork = "waiting for network";
// Stopped on a failure no retry can mend; the target is kept.
inline constexpr const char* kStateFailed = "failed";

// The format of "since" and "retry": RFC 3339 in UTC to the second,
// "2026-12-16T14:02:11Z".
std::string FormatTime(std::time_t t);
// A time as FormatTime writes it; empty for anything else, the empty text
// included.
std::optional<std::time_t> ParseTime(const std::string& text);

// What the user asked for, which the service keeps until the user changes
// it: State is kStateConnected or kStateDisconnected; the choice with the
// location's name to show.
struct TargetJson : Choice {
  std::string State = kStateDisconnected;
  std::string Server;  // location name; empty when not known

  static constexpr auto jsonFields() {
    using T = TargetJson;
    using jsonform::Field;
    return std::make_tuple(Field("state", &T::State), Field("server", &T::Server),
                           Field<T, std::string>("hostname", &T::ServerHostname),
                           Field<T, std::string>("protocol", &T::Protocol));
  }
};

// The answer text of DELETE /connect when nothing was up.
inline constexpr const char* kNotConnected = "Not connected";

// How the firewall table of ours is held while rules of ours are in force.
struct FirewallJson {
  bool Owned = false;       // the kernel keeps it for the service: a flush leaves it, others cannot change it
  bool Persistent = false;  // it outlives the service, which takes it over when it starts
  bool Backstop = false;    // a plain table of the same rules stands beside it

  static constexpr auto jsonFields() {
    using F = FirewallJson;
    using jsonform::Field;
    return std::make_tuple(Field("owned", &F::Owned), Field("persistent", &F::Persistent),
                           Field("backstop", &F::Backstop));
  }
};

// How the tunnel fares while it is up: the seconds since something last
// came back through it and the last probe's round trip in milliseconds;
// -1 where not known (nothing watched, no probe answered yet).
struct HealthJson {
  std::int64_t LastHeard = -1;
  std::int64_t RoundTrip = -1;

  static constexpr auto jsonFields() {
    using H = HealthJson;
    using jsonform::Field;
    return std::make_tuple(Field("lastHeard", &H::LastHeard), Field("roundTrip", &H::RoundTrip));
  }
};

struct ConnectionJson {
  std::string State;     // one of the kState* values
  std::string Server;    // location name; empty when not known
  std::string Hostname;  // location host name; empty when not known
  std::string Protocol;  // protocol identifier; empty when not known
  std::string Since;     // when the tunnel came up (FormatTime); empty when not known
  std::string Interface; // the tunnel's network interface, e.g. tun0
  std::optional<std::vector<std::string>> Addresses;  // the tunnel's addresses with prefix length
  // The name servers the VPN gave; empty while connected: it gave none.
  std::optional<std::vector<std::string>> Dns = {};
  bool KillSwitch = false;  // the kill switch setting
  bool Blocking = false;    // its rules are in force right now and hold what was written
  std::string Lan = {};     // "allow" or "block": LAN access while the kill switch blocks
  bool Wanted = false;      // a connection is wanted (from connect until disconnect)
  TargetJson Target;
  std::int64_t Attempt = 0;  // the attempt under way or last made since the target was set or reached; 0: none
  std::string Failure;       // why the last attempt failed or the tunnel dropped; empty once it is up
  std::string FailureDetail; // the tool's own words for it, where they differ
  std::string Retry;         // when the next attempt is due (FormatTime); empty when none is scheduled
  FirewallJson Firewall;     // how the table of ours is held
  HealthJson Health;         // while connected

  static constexpr auto jsonFields() {
    using S = ConnectionJson;
    using jsonform::Field;
    return std::make_tuple(Field("state", &S::State), Field("server", &S::Server),
                           Field("hostname", &S::Hostname), Field("protocol", &S::Protocol),
                           Field("since", &S::Since), Field("interface", &S::Interface),
                           Field("addresses", &S::Addresses), Field("dns", &S::Dns),
                           Field("killswitch", &S::KillSwitch), Field("blocking", &S::Blocking),
                           Field("lan", &S::Lan), Field("wanted", &S::Wanted), Field("target", &S::Target),
                           Field("attempt", &S::Attempt), Field("failure", &S::Failure),
                           Field("failureDetail", &S::FailureDetail), Field("retry", &S::Retry),
                           Field("firewall", &S::Firewall), Field("health", &S::Health));
  }
};

}  // namespace quellor::localapi
