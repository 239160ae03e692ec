#include "commands/settings.h"

#include <optional>

#include "commands/statustext.h"
#include "hostnet/lan.h"
#include "hostnet/nameservers.h"
#include "localapi/killswitch.h"
#include "localapi/settingrows.h"

namespace quellor::commands {
namespace {

std::string lanLine(bool allowed) { return std::string(localapi::ChoiceFor(localapi::kLanAccess, allowed).shown); }

}  // namespace

std::string SshCutWarning(const std::string& sshConnection, const std::vector<hostnet::Prefix>& lan) {
  const std::optional<hostnet::Prefix> client = hostnet::SshClientAddress(sshConnection);
  if (!client || !hostnet::InLan(lan, *client)) return {};
  return "Warning: the kill switch blocks the LAN, so this SSH session from " + client->Text() +
         " will be cut; to keep it, run \"quellor killswitch lan allow\" first";
}

std::string SshKeptLine(const std::string& peer) {
  return "Your SSH session from " + peer + " stays open; other LAN traffic is blocked";
}

Error SettingsCommands::procShowKillSwitch(commandtree::Invocation& ctx) {
  // The group's own action also runs for a word that is no sub-command.
  if (ctx.HasArgs()) return unknownChoice(localapi::kKillSwitch, ctx.Arg(0));
  const auto state = console_.client().ServiceKillSwitch();
  if (!state.err.ok()) return console_.failed(localapi::kKillSwitch.unreadable, state.err);
  console_.out() << KillSwitchLine(state.value.On) << "\n" << lanLine(state.value.Lan == localapi::kLanAllow) << "\n";
  // An older service that knows no lockdown leaves the line out.
  if (const auto lockdown = console_.client().ServiceLockdown(); lockdown.err.ok()) {
    console_.out() << LockdownLine(lockdown.value.On) << "\n";
  }
  return {};
}

Error SettingsCommands::procShowKillSwitchLan(commandtree::Invocation& ctx) {
  if (ctx.HasArgs()) return unknownChoice(localapi::kLanAccess, ctx.Arg(0));
  const auto state = console_.client().ServiceKillSwitchLan();
  if (!state.err.ok()) return console_.failed(localapi::kLanAccess.unreadable, state.err);
  console_.out() << lanLine(state.value.Lan == localapi::kLanAllow) << "\n";
  return {};
}

Error SettingsCommands::procKillSwitchLanAllow(commandtree::Invocation&) {
  return choose(localapi::kLanAccess, localapi::kLanAllow);
}
Error SettingsCommands::procKillSwitchLanBlock(commandtree::Invocation&) {
  return choose(localapi::kLanAccess, localapi::kLanBlock);
}

Error SettingsCommands::unknownChoice(const localapi::Setting& setting, const std::string& word) {
  return console_.fail("Error:", Error::InvalidInput(std::string(setting.unknown) + " \"" + word + "\"; " +
                                                     localapi::ChoiceHint(setting)));
}

Error SettingsCommands::choose(const localapi::Setting& setting, std::string_view word) {
  const localapi::SettingChoice* choice = localapi::FindChoice(setting, word);
  if (choice == nullptr) return Error::Internal("no choice \"" + std::string(word) + "\" of " + std::string(setting.path));
  if (choice->blocksMore) warnOfSshCut(true);
  return settingChanged(console_.client().ServiceChooseSetting(setting, *choice), choice->failed,
                        std::string(choice->shown));
}

Error SettingsCommands::settingChanged(const serviceclient::ActionResult& r, std::string_view what,
                                       const std::string& line) {
  if (!r.answered() || r.refused() || !r.err.ok()) return console_.failed(what, r);
  console_.out() << line << "\n";
  if (!r.sshSession.empty()) console_.say(SshKeptLine(r.sshSession));
  return {};
}

void SettingsCommands::warnOfSshCut(bool turningOn) {
  if (console_.deps().sshConnection.empty()) return;
  const Result<std::vector<hostnet::Prefix>> attached = hostnet::AttachedSubnets();
  const std::string warning = SshCutWarning(console_.deps().sshConnection, hostnet::Lan(attached.value));
  if (warning.empty()) return;
  // Said only when the service confirms the LAN would be blocked; a
  // service that cannot tell says so through the command itself.
  const auto state = console_.client().ServiceKillSwitch();
  if (!state.err.ok() || state.value.Lan == localapi::kLanAllow || !(turningOn || state.value.On)) return;
  // A service that finds this session from the kernel keeps it open; an
  // older one, or one that finds none (a login it cannot trace, another
  // user's terminal multiplexer), leaves the warning standing.
  if (const auto kept = console_.client().ServiceSshSession(); kept.err.ok() && !kept.value.Peer.empty()) {
    if (!turningOn) console_.say(SshKeptLine(kept.value.Peer));
    return;
  }
  console_.say(warning);
}

Error SettingsCommands::procKillSwitchOn(commandtree::Invocation&) { return choose(localapi::kKillSwitch, "on"); }
Error SettingsCommands::procKillSwitchOff(commandtree::Invocation&) { return choose(localapi::kKillSwitch, "off"); }

// --- lockdown ----------------------------------------------------------------

Error SettingsCommands::procShowLockdown(commandtree::Invocation& ctx) {
  if (ctx.HasArgs()) return unknownChoice(localapi::kLockdown, ctx.Arg(0));
  const auto state = console_.client().ServiceLockdown();
  if (!state.err.ok()) return console_.failed(localapi::kLockdown.unreadable, state.err);
  console_.out() << LockdownLine(state.value.On)
                 << (state.value.Blocking ? ", blocking everything outside the VPN (not connected)" : "") << "\n";
  return {};
}

Error SettingsCommands::procLockdownOn(commandtree::Invocation&) { return choose(localapi::kLockdown, "on"); }
Error SettingsCommands::procLockdownOff(commandtree::Invocation&) { return choose(localapi::kLockdown, "off"); }

// --- name servers ------------------------------------------------------------

namespace {

std::string joined(const std::vector<std::string>& servers) {
  std::string out;
  for (const std::string& s : servers) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

Error SettingsCommands::procShowDns(commandtree::Invocation& ctx) {
  if (ctx.HasArgs()) {
    return console_.fail("Error:", Error::InvalidInput("unknown dns command \"" + ctx.Arg(0) + "\"; use set or clear"));
  }
  const auto chosen = console_.client().ServiceNameServers();
  if (!chosen.err.ok()) return console_.failed("could not read the name servers", chosen.err);
  if (!chosen.value.Dns.empty()) {
    console_.say("DNS: " + joined(chosen.value.Dns) + " (yours)");
    return {};
  }
  const auto state = console_.client().ServiceConnectionState();
  if (state.err.ok() && state.value.State == localapi::kStateConnected && state.value.Dns) {
    console_.say(state.value.Dns->empty() ? "DNS: the VPN gave no name server; names will not resolve"
                                          : "DNS: " + joined(*state.value.Dns) + " (the VPN's)");
  } else {
    console_.say("DNS: the VPN's, once connected");
  }
  return {};
}

Error SettingsCommands::procDnsSet(commandtree::Invocation& ctx) {
  std::vector<std::string> given;
  for (std::size_t i = 0; !ctx.Arg(i).empty(); ++i) given.push_back(ctx.Arg(i));
  const auto servers = hostnet::ParseNameServers(given);
  if (!servers.err.ok()) return console_.fail("Error:", servers.err);
  const std::vector<std::string> texts = hostnet::NameServerTexts(servers.value);
  if (Error err = settingChanged(console_.client().ServiceSetNameServers(texts), "could not set the name servers",
                                 "DNS: " + joined(texts) + " (yours)");
      !err.ok()) {
    return err;
  }
  if (const auto state = console_.client().ServiceConnectionState();
      state.err.ok() && state.value.State == localapi::kStateConnected) {
    console_.say("Connect again (quellor connect) for the tunnel to use them; until then only they are let through");
  }
  return {};
}

Error SettingsCommands::procDnsClear(commandtree::Invocation&) {
  return settingChanged(console_.client().ServiceClearNameServers(), "could not clear the name servers",
                        "DNS: the VPN's");
}

// --- auto-connect ----------------------------------------------------------

Error SettingsCommands::procShowAutoConnect(commandtree::Invocation& ctx) {
  if (ctx.HasArgs()) return unknownChoice(localapi::kAutoConnect, ctx.Arg(0));
  const auto state = console_.client().ServiceAutoConnect();
  if (!state.err.ok()) return console_.failed(localapi::kAutoConnect.unreadable, state.err);
  const std::string_view word = !state.value.On ? "off" : state.value.Fastest ? "fastest" : "on";
  console_.out() << localapi::FindChoice(localapi::kAutoConnect, word)->shown << "\n";
  return {};
}

Error SettingsCommands::procAutoConnectOn(commandtree::Invocation&) { return choose(localapi::kAutoConnect, "on"); }
Error SettingsCommands::procAutoConnectOff(commandtree::Invocation&) { return choose(localapi::kAutoConnect, "off"); }
Error SettingsCommands::procAutoConnectFastest(commandtree::Invocation&) {
  return choose(localapi::kAutoConnect, "fastest");
}

}  // namespace quellor::commands
