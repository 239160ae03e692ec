// The live state of the VPN connection as GET /connect answers it and as
// `quellor status --json` prints it, shared by the service that writes it
// and the client that reads it:
//   {"state": ..., "server": ..., "hostname": ..., "protocol": ...,
//    "since": ..., "interface": ..., "addresses": [...],
//    "dns": [...], "killswitch": true|false, "blocking": true|false,
//    "lan": "allow"|"block", "wanted": true|false,
//    "target": {"state": ..., "server": ..., "hostname": ..., "protocol": ...},
//    "attempt": N, "failure": ..., "failureDetail": ..., "retry": ...,
//    "firewall": {"owned": ..., "persistent": ..., "backstop": ...},
//    "health": {"lastHeard": S, "roundTrip": MS},
//    "autoconnect": true|false, "next": {"server": ..., "protocol": ...},
//    "lockdown": true|false, "paused": {"until": ...}, "chosendns": [...],
//    "resolver": "systemd-resolved"|"resolv.conf"|"outside"|""}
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

// Values of ConnectionJson::Resolver: who gives the host's name look-ups
// their servers while a tunnel is up.
inline constexpr const char* kResolverResolved = "systemd-resolved";   // NetworkManager feeds it per link
inline constexpr const char* kResolverResolvConf = "resolv.conf";      // NetworkManager writes the file
inline constexpr const char* kResolverOutside = "outside";             // NetworkManager does not feed the host's resolver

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

// The selection the next connect uses, when it differs from the tunnel.
struct NextJson {
  std::string Server;    // location name (the host name when the account no longer has it)
  std::string Protocol;

  static constexpr auto jsonFields() {
    using N = NextJson;
    using jsonform::Field;
    return std::make_tuple(Field("server", &N::Server), Field("protocol", &N::Protocol));
  }
};

// A pause of the connection: "until" (FormatTime) it resumes by itself;
// empty while none holds.
struct PausedJson {
  std::string Until;

  static constexpr auto jsonFields() { return std::make_tuple(jsonform::Field("until", &PausedJson::Until)); }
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
  bool Autoconnect = false;  // the auto-connect setting
  NextJson Next;             // empty unless the stored selection differs from what is up
  bool Lockdown = false;     // the lockdown setting: blocking outside the tunnel whenever it is not up
  PausedJson Paused;         // the pause that holds the connection down
  std::vector<std::string> ChosenDns;  // the user's name servers, which replace the VPN's; empty: none
  std::string Resolver;      // one of the kResolver* values while a tunnel is up; empty when not known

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
                           Field("firewall", &S::Firewall), Field("health", &S::Health),
                           Field("autoconnect", &S::Autoconnect), Field("next", &S::Next),
                           Field("lockdown", &S::Lockdown), Field("paused", &S::Paused), Field("chosendns", &S::ChosenDns),
                           Field("resolver", &S::Resolver));
  }
};

}  // namespace quellor::localapi
