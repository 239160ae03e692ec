// The on/off and enum settings, one row each, shared by the service and
// the client: a row's path names its routes (GET /settings<path> reads it,
// PUT /settings<path>/<word> sets it) and, word for word, the command that
// shows it (`quellor killswitch lan`), whose sub-commands are its words;
// its texts are the service's answers, the client's lines and the
// commands' help. Each program binds every row to its own effect (the
// service: service/settings.h; the client: cli/tree.cpp), so adding a
// setting takes its row here and its effect in each.
// The answers' bodies are in localapi/killswitch.h and autoconnect.h.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quellor::localapi {

// One value a setting can be set to.
struct SettingChoice {
  std::string_view word;    // the route's last segment and the sub-command's name
  bool on = false;          // what the setting's stored member holds once it is made
  std::string_view answer;  // the service's status once it is made
  std::string_view shown;   // the client's line once it is made
  std::string_view failed;  // the client's words when it is not made
  std::string_view help;    // the sub-command's description
  // Blocks more than before: a session over SSH from the LAN may be cut,
  // which the client warns of first.
  bool blocksMore = false;
};

struct Setting {
  std::string_view path;      // under /settings
  std::string_view property;  // the stored record's member that holds it
  std::string_view usage;
  std::string_view description;
  std::string_view unknown;     // the client's words for a word that is no choice
  std::string_view unreadable;  // the client's words when it cannot be read
  std::array<SettingChoice, 3> choiceSlots;
  std::size_t choiceCount = 0;

  constexpr std::span<const SettingChoice> choices() const { return {choiceSlots.data(), choiceCount}; }
};

inline constexpr Setting kKillSwitch{
    .path = "/killswitch",
    .property = "KillSwitch",
    .usage = "killswitch [on | off | lan [allow | block]]",
    .description = "Show or set the kill switch. While it is on and a connection is wanted, from connect until "
                   "disconnect or logout, nothing leaves this host outside the tunnel, also when the tunnel drops; "
                   "the LAN stays reachable only when LAN access is allowed. With lockdown on, nothing leaves "
                   "outside the tunnel whenever it is not up, connection wanted or not.",
    .unknown = "unknown kill switch setting",
    .unreadable = "could not read the kill switch setting",
    .choiceSlots = {{{"on", true, "Kill switch on", "Kill switch: on", "could not turn the kill switch on",
                      "Turn the kill switch on.", true},
                     {"off", false, "Kill switch off", "Kill switch: off", "could not turn the kill switch off",
                      "Turn the kill switch off and lift its rules at once."}}},
    .choiceCount = 2,
};

// While the kill switch or lockdown blocks.
inline constexpr Setting kLanAccess{
    .path = "/killswitch/lan",
    .property = "KillSwitchLan",
    .usage = "lan [allow | block]",
    .description = "Show, allow or block LAN access while the kill switch blocks: the host's own subnets, the "
                   "private and link-local ranges and their multicast, never their DNS servers.",
    .unknown = "unknown LAN access",
    .unreadable = "could not read the LAN access setting",
    .choiceSlots = {{{"allow", true, "LAN access allowed", "LAN access: allowed", "could not allow LAN access",
                      "Keep the LAN reachable while the kill switch blocks."},
                     {"block", false, "LAN access blocked", "LAN access: blocked", "could not block LAN access",
                      "Block the LAN too while the kill switch blocks (the default)."}}},
    .choiceCount = 2,
};

// Read and set without an account: a host logged out under it must be
// able to let it go.
inline constexpr Setting kLockdown{
    .path = "/killswitch/lockdown",
    .property = "Lockdown",
    .usage = "lockdown [on | off]",
    .description = "Show or set lockdown: while it is on, nothing leaves this host outside the tunnel whenever the "
                   "tunnel is not up (disconnected, logged out, connecting, from early boot, with the service "
                   "stopped), but the LAN when LAN access is allowed, DHCP, the VPN servers for a connect and the "
                   "account service for login and refresh.",
    .unknown = "unknown lockdown setting",
    .unreadable = "could not read the lockdown setting",
    .choiceSlots = {{{"on", true, "Lockdown on", "Lockdown: on", "could not turn lockdown on",
                      "Turn lockdown on: block everything outside the VPN while it is not connected.", true},
                     {"off", false, "Lockdown off", "Lockdown: off", "could not turn lockdown off",
                      "Turn lockdown off (the kill switch's setting still holds)."}}},
    .choiceCount = 2,
};

// "fastest" is on with the stored member AutoConnectFastest beside it.
inline constexpr Setting kAutoConnect{
    .path = "/autoconnect",
    .property = "AutoConnect",
    .usage = "autoconnect [on | off | fastest]",
    .description = "Show or set auto-connect. While it is on, every start of the computer connects to the current "
                   "server and protocol (when logged in); with fastest, the server with the lowest round trip "
                   "measured then becomes the current one first. A connection that was up when the service "
                   "stopped is brought back in any case, until disconnect or logout.",
    .unknown = "unknown auto-connect setting",
    .unreadable = "could not read the auto-connect setting",
    .choiceSlots = {{{"on", true, "Auto-connect on", "Auto-connect: on", "could not turn auto-connect on",
                      "Turn auto-connect on."},
                     {"off", false, "Auto-connect off", "Auto-connect: off", "could not turn auto-connect off",
                      "Turn auto-connect off."},
                     {"fastest", true, "Auto-connect on, to the fastest server", "Auto-connect: on, to the fastest server",
                      "could not turn auto-connect on",
                      "Turn auto-connect on, to the server with the lowest round trip at each boot."}}},
    .choiceCount = 3,
};

// Every row, in the order their routes and commands are added.
inline constexpr std::array<const Setting*, 4> kSettings = {&kKillSwitch, &kLanAccess, &kLockdown, &kAutoConnect};

// GET /settings<path>.
inline std::string SettingPath(const Setting& s) { return "/settings" + std::string(s.path); }
// PUT /settings<path>/<word>.
inline std::string SettingPath(const Setting& s, const SettingChoice& c) {
  return SettingPath(s) + "/" + std::string(c.word);
}

// The choice of `s` named `word`; null when it has none.
constexpr const SettingChoice* FindChoice(const Setting& s, std::string_view word) {
  for (const SettingChoice& c : s.choices()) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// The first choice of `s` that leaves its stored member `on`: what a
// stored value reads as.
constexpr const SettingChoice& ChoiceFor(const Setting& s, bool on) {
  for (const SettingChoice& c : s.choices()) {
    if (c.on == on) return c;
  }
  return s.choices().front();
}

// "use on or off", "use on, off or fastest".
inline std::string ChoiceHint(const Setting& s) {
  std::string hint = "use";
  const auto choices = s.choices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    hint += i == 0 ? " " : i + 1 == choices.size() ? " or " : ", ";
    hint += choices[i].word;
  }
  return hint;
}

}  // namespace quellor::localapi
