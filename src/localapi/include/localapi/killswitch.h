// The kill switch as GET /settings/killswitch answers it, shared by the
// service that writes it and the client that reads it:
// {"killswitch": true|false, "blocking": true|false, "lan": "allow"|"block"}.
// "blocking": the rules are in force right now (a connection is wanted, or
// lockdown holds) and hold what was written; "lan": whether they let the
// LAN through.
#pragma once

#include <string>
#include <tuple>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

// The values of "lan".
inline constexpr const char* kLanAllow = "allow";
inline constexpr const char* kLanBlock = "block";
inline constexpr const char* LanWord(bool allowed) { return allowed ? kLanAllow : kLanBlock; }

struct KillSwitchJson {
  bool On = false;
  bool Blocking = false;
  std::string Lan = kLanBlock;

  static constexpr auto jsonFields() {
    using K = KillSwitchJson;
    return std::make_tuple(jsonform::Field("killswitch", &K::On), jsonform::Field("blocking", &K::Blocking),
                           jsonform::Field("lan", &K::Lan));
  }
};

// GET /settings/killswitch/lockdown: {"lockdown": true|false, "blocking":
// true|false}; "blocking": lockdown's own rules are in force now (no
// connection is wanted).
struct LockdownJson {
  bool On = false;
  bool Blocking = false;

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonform::Field("lockdown", &LockdownJson::On),
                           jsonform::Field("blocking", &LockdownJson::Blocking));
  }
};

// The caller's own SSH login from the LAN, which the service keeps open
// while LAN access is blocked: its peer's address, as the answers to PUT
// /settings/killswitch/on, /settings/killswitch/lockdown/on and
// /settings/killswitch/lan/block carry it when the LAN is blocked and
// the login was admitted, and GET /settings/killswitch/sshsession answers
// it ({"sshSession": "198.18.0.1"}; "" when the service would keep none).
inline constexpr const char* kSshSessionMember = "sshSession";

struct SshSessionJson {
  std::string Peer;

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonform::Field(kSshSessionMember, &SshSessionJson::Peer));
  }
};

// GET /settings/killswitch/lan: {"lan": "allow"|"block"}.
struct KillSwitchLanJson {
  std::string Lan = kLanBlock;

  static constexpr auto jsonFields() { return std::make_tuple(jsonform::Field("lan", &KillSwitchLanJson::Lan)); }
};

}  // namespace quellor::localapi
