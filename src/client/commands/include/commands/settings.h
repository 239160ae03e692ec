// The settings commands: the kill switch (show, on, off) with its LAN
// access (show, allow, block) and lockdown (show, on, off), auto-connect
// (show, on, off, fastest), each choice made from its row of
// localapi/settingrows.h, and the name servers (show, set, clear); and, beside
// the kill switch, the warning that this SSH session would be cut when the
// switch, on or about to be, blocks the LAN it comes from and the service
// cannot keep it open, and the line that says it does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/console.h"
#include "commandtree/invocation.h"
#include "common/error.h"
#include "hostnet/prefix.h"
#include "localapi/settingrows.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

// The warning `killswitch on` and `connect` print first when the session
// comes over SSH from an address of the host's LAN (`lan`) and the kill
// switch, on or about to be, blocks the LAN; empty when there is no reason.
std::string SshCutWarning(const std::string& sshConnection, const std::vector<hostnet::Prefix>& lan);

// The line that says the service keeps the SSH session from `peer` open.
std::string SshKeptLine(const std::string& peer);

class SettingsCommands {
 public:
  // Keeps a reference to `console`, which must outlive it.
  explicit SettingsCommands(Console& console) : console_(console) {}

  Error procShowKillSwitch(commandtree::Invocation& ctx);
  Error procKillSwitchOn(commandtree::Invocation& ctx);
  Error procKillSwitchOff(commandtree::Invocation& ctx);
  Error procShowKillSwitchLan(commandtree::Invocation& ctx);
  Error procKillSwitchLanAllow(commandtree::Invocation& ctx);
  Error procKillSwitchLanBlock(commandtree::Invocation& ctx);
  Error procShowLockdown(commandtree::Invocation& ctx);
  Error procLockdownOn(commandtree::Invocation& ctx);
  Error procLockdownOff(commandtree::Invocation& ctx);

  Error procShowDns(commandtree::Invocation& ctx);
  Error procDnsSet(commandtree::Invocation& ctx);
  Error procDnsClear(commandtree::Invocation& ctx);

  Error procShowAutoConnect(commandtree::Invocation& ctx);
  Error procAutoConnectOn(commandtree::Invocation& ctx);
  Error procAutoConnectOff(commandtree::Invocation& ctx);
  Error procAutoConnectFastest(commandtree::Invocation& ctx);

  // Prints SshCutWarning's line when this session would be cut: `turningOn`
  // for `killswitch on`, else (connect) only when the switch is on. When
  // the service says it keeps the session open, nothing is printed for
  // `turningOn` (its answer says so) and SshKeptLine for a connect.
  void warnOfSshCut(bool turningOn);

 private:
  // The error for a word after a setting's command that names none of its
  // choices.
  Error unknownChoice(const localapi::Setting& setting, const std::string& word);
  // Sets `setting` to its choice `word`, warning first of an SSH session
  // the choice may cut.
  Error choose(const localapi::Setting& setting, std::string_view word);
  // A setting's change: `line` when the service made it (and SshKeptLine
  // when its answer names a session kept open), else the failure.
  Error settingChanged(const serviceclient::ActionResult& r, std::string_view what, const std::string& line);

  Console& console_;
};

}  // namespace quellor::commands
