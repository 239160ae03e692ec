#include "cli/tree.h"

#include <array>
#include <sstream>
#include <string_view>

#include "localapi/settingrows.h"

namespace quellor::cli {
namespace {

using commands::Handlers;
using commandtree::Action;
using commandtree::Command;
using commandtree::HelpPage;
using commandtree::Invocation;
using commandtree::Option;

constexpr std::string_view kForumUrl = "https://forum.quellor.example/linux";
constexpr std::string_view kFeedbackUrl = "https://feedback.quellor.example/linux";
constexpr std::string_view kFaqUrl = "https://support.quellor.example/vpn/faq";

// Only these appear in the application help's command list; the
// deprecated commands still run but are not advertised.
constexpr std::array<std::string_view, 17> kListedCommands = {
    "login", "logout", "refresh", "connect", "disconnect", "pause", "resume", "server", "protocol", "status",
    "killswitch", "autoconnect", "dns", "exclude", "split", "report", "help"};

bool listed(const Command& c) {
  for (std::string_view name : kListedCommands) {
    if (c.name == name) return true;
  }
  return false;
}

Action printLine(std::ostream& out, std::string line) {
  return [&out, line = std::move(line)](Invocation&) {
    out << line << '\n';
    return Error{};
  };
}

Command leaf(std::string name, std::vector<std::string> aliases, std::string usage, std::string description,
             Action action) {
  Command c;
  c.name = std::move(name);
  c.aliases = std::move(aliases);
  c.usage = std::move(usage);
  c.description = std::move(description);
  c.action = std::move(action);
  return c;
}

// Each setting's command (localapi/settingrows.h) with the handlers its
// show and its choices run, in the row's order.
struct SettingCommand {
  const localapi::Setting* row;
  Handler show;
  std::array<Handler, 3> choices;
};

constexpr SettingCommand kSettingCommands[] = {
    {&localapi::kKillSwitch, &Handlers::procShowKillSwitch, {&Handlers::procKillSwitchOn, &Handlers::procKillSwitchOff}},
    {&localapi::kLanAccess,
     &Handlers::procShowKillSwitchLan,
     {&Handlers::procKillSwitchLanAllow, &Handlers::procKillSwitchLanBlock}},
    {&localapi::kLockdown, &Handlers::procShowLockdown, {&Handlers::procLockdownOn, &Handlers::procLockdownOff}},
    {&localapi::kAutoConnect,
     &Handlers::procShowAutoConnect,
     {&Handlers::procAutoConnectOn, &Handlers::procAutoConnectOff, &Handlers::procAutoConnectFastest}},
};

constexpr bool commandsForEveryRow() {
  if (std::size(kSettingCommands) != localapi::kSettings.size()) return false;
  for (std::size_t i = 0; i < localapi::kSettings.size(); ++i) {
    if (kSettingCommands[i].row != localapi::kSettings[i]) return false;
  }
  return true;
}
static_assert(commandsForEveryRow(), "each setting has its command, in its row's place");

// The path a setting's path goes on from; "" for a command of its own.
std::string_view parentPath(std::string_view path) { return path.substr(0, path.rfind('/')); }

// The command of `setting`: its choices, then the settings nested under it.
Command settingCommand(const SettingCommand& setting, const Bind& bind) {
  const localapi::Setting& row = *setting.row;
  Command c = leaf(std::string(row.path.substr(row.path.rfind('/') + 1)), {}, std::string(row.usage),
                   std::string(row.description), bind(setting.show));
  const auto choices = row.choices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    c.subcommands.push_back(leaf(std::string(choices[i].word), {}, std::string(choices[i].word),
                                 std::string(choices[i].help), bind(setting.choices[i])));
  }
  for (const SettingCommand& nested : kSettingCommands) {
    if (parentPath(nested.row->path) == row.path) c.subcommands.push_back(settingCommand(nested, bind));
  }
  return c;
}

std::vector<Command> settingCommands(const Bind& bind) {
  std::vector<Command> out;
  for (const SettingCommand& setting : kSettingCommands) {
    if (parentPath(setting.row->path).empty()) out.push_back(settingCommand(setting, bind));
  }
  return out;
}

}  // namespace

Bind BindTo(Handlers& handlers) {
  return [&handlers](Handler handler) -> Action {
    return [&handlers, handler](Invocation& ctx) { return (handlers.*handler)(ctx); };
  };
}

BindLister ListersOf(Handlers& handlers) {
  return [&handlers](Lister lister) -> commandtree::Candidates {
    return [&handlers, lister] { return (handlers.*lister)(); };
  };
}

commandtree::App QuellorApp(const Bind& bind, const BindLister& lister, std::ostream& out) {
  commandtree::App app;
  app.bashCompletion = true;
  app.completionScripts = {
#include "completion_scripts.inc"
  };
  app.name = "quellor";
  app.version = QUELLOR_VERSION;
  app.usage = "Command line interface for managing and connecting to Tarvik Quellor services.";
  app.appHelp = AppHelp;
  app.commandHelp = CommandHelp;

  const commandtree::Candidates servers = lister(&Handlers::serverCandidates);
  const commandtree::Candidates protocols = lister(&Handlers::protocolCandidates);

  const std::vector<Option> connectOptions = {
      Option{{"servername"}, "Name of the server to connect to", false, "", {"QLOR_SERVERNAME"}, servers},
      Option{{"protocol"}, "Protocol to use for the connection", false, "", {"QLOR_PROTOCOL"}, protocols},
  };

  Command connect = leaf("connect", {"c"}, "connect",
                         "Connect to Quellor server. If servername or protocol flags are set they will become "
                         "the new default settings. With --fastest [PROTOCOL] the server is the one with the "
                         "lowest round trip, measured now, among those that offer the protocol and answered.",
                         bind(&Handlers::procConnect));
  connect.options = connectOptions;
  connect.options.push_back(
      Option{{"fastest"}, "connect to the server with the lowest round trip", true, "false", {}});
  connect.argCandidates = {servers, protocols};

  Command server = leaf("server", {}, "server [show | set | list] [parameters]", "Show, list or set Quellor servers",
                        printLine(out, "Please see usage statement by running: quellor server help"));
  server.subcommands = {
      leaf("show", {}, "show", "Show the current Quellor server.", bind(&Handlers::procShowServer)),
      leaf("list", {}, "list [--latency] [--sort latency] [--json]",
           "Show the list of available Quellor servers. With --latency each line ends with the round trip to the "
           "server in milliseconds or \"no answer\" (measured now when older than 5 minutes); --sort latency "
           "orders by it, fastest first; --json prints the same as JSON objects.",
           bind(&Handlers::procListServers)),
      leaf("set", {}, "set [server fqdn or common name]", "Set the Quellor server for connection.",
           bind(&Handlers::procSetServer)),
  };
  server.subcommands.back().argCandidates = {servers};
  server.subcommands[1].options = {
      Option{{"latency"}, "show the round trip to each server", true, "false", {}},
      Option{{"sort"}, "order of the list: name or latency", false, "", {}, [] {
               return std::vector<commandtree::Candidate>{{"name"}, {"latency"}};
             }},
      Option{{"json"}, "print the list with round trips as JSON objects", true, "false", {}},
  };

  Command protocol =
      leaf("protocol", {}, "protocol [show | set | list] [parameters]", "Show, set or list Quellor protocols",
           printLine(out, "Please see usage statement by running: quellor protocol help"));
  protocol.subcommands = {
      leaf("show", {}, "show", "Show the current Quellor protocol.", bind(&Handlers::procShowProtocol)),
      leaf("list", {}, "list", "Show the list of available Quellor protocols.", bind(&Handlers::procListProtocols)),
      leaf("set", {}, "set [protocol]", "Set the VPN protocol for connection.", bind(&Handlers::procSetProtocol)),
  };
  protocol.subcommands.back().argCandidates = {protocols};

  Command status = leaf("status", {}, "status [--json] [--watch]",
                        "Show whether the VPN is connected, to which server, over which protocol and "
                        "since when; while a wanted connection is on its way back (reconnecting or "
                        "waiting for network), the attempt, the last failure and the next attempt's "
                        "time; and whether the kill switch is on and blocks traffic outside the "
                        "VPN. With --json the state is printed as one JSON object for scripts. With "
                        "--watch the state is printed, then again at every change, until Ctrl-C (with "
                        "--json, one object a line).",
                        bind(&Handlers::procStatus));
  status.options = {Option{{"json"}, "print the state as a JSON object", true, "false", {}},
                    Option{{"watch"}, "print every change of the state as it happens", true, "false", {}}};
  Command report = leaf("report", {}, "report [--stdout]",
                        "Write a problem report to attach to a support request: the versions, the release, the "
                        "settings (no password, the user name shortened), the connection state, NetworkManager's "
                        "view of the connection, the firewall table, the routes and the service's last log lines. "
                        "The file is written to the current folder and its path printed; with --stdout the report "
                        "is printed instead.",
                        bind(&Handlers::procReport));
  report.options = {Option{{"stdout"}, "print the report instead of writing a file", true, "false", {}}};

  Command exclude = leaf("exclude", {}, "exclude COMMAND [ARGS...]",
                         "Run COMMAND outside the tunnel, as yourself: it and the programs it starts reach the "
                         "network over the host's own link and routes, as if no VPN ran, while everything else "
                         "stays protected (also by the kill switch). The exit status is the command's.",
                         bind(&Handlers::procExclude));
  exclude.argumentsAsGiven = true;
  Command split = leaf("split", {}, "split [list | add PID | remove PID | subnet [add | remove] CIDR]",
                       "Show what is outside the tunnel: the programs (PID, user, command) and the subnets. "
                       "Programs outside the tunnel reach the network over the host's own link and routes; "
                       "so does all traffic to the subnets. An excluded process stays so for its life, with "
                       "the children it starts; members of the group quellor may exclude only their own.",
                       bind(&Handlers::procSplitList));
  Command splitSubnet = leaf("subnet", {}, "subnet [add | remove] CIDR",
                             "Take an IPv4 or IPv6 subnet out of the tunnel, or back in; kept across restarts. "
                             "The whole address space, the VPN server's address and the tunnel's own network "
                             "cannot be taken out.",
                             bind(&Handlers::procSplitList));
  splitSubnet.subcommands = {
      leaf("add", {}, "add CIDR", "Reach the subnet CIDR (as 192.0.2.0/24) outside the tunnel.",
           bind(&Handlers::procSplitSubnetAdd)),
      leaf("remove", {}, "remove CIDR", "Reach the subnet CIDR through the tunnel again.",
           bind(&Handlers::procSplitSubnetRemove)),
  };
  split.subcommands = {
      leaf("list", {}, "list", "Show the programs and subnets outside the tunnel.", bind(&Handlers::procSplitList)),
      leaf("add", {}, "add PID", "Take the running process PID, and the children it starts from now on, out of "
                                 "the tunnel.",
           bind(&Handlers::procSplitAdd)),
      leaf("remove", {}, "remove PID", "Put the process PID back in the tunnel.", bind(&Handlers::procSplitRemove)),
      std::move(splitSubnet),
  };
  split.subcommands[1].argCandidates = {lister(&Handlers::ownProcessCandidates)};
  split.subcommands[2].argCandidates = {lister(&Handlers::excludedProcessCandidates)};
  Command dns = leaf("dns", {}, "dns [set ADDRESS... | clear]",
                     "Show the name servers in use while connected and where they come from: yours, or the VPN's.",
                     bind(&Handlers::procShowDns));
  dns.subcommands = {
      leaf("set", {}, "set ADDRESS [ADDRESS...]",
           "Use these name servers (one to three IPv4 or IPv6 addresses) in place of the VPN's: while "
           "connected, queries go only to them and only through the tunnel. A server on the LAN needs LAN "
           "access allowed (quellor killswitch lan allow). Takes effect at the next connect.",
           bind(&Handlers::procDnsSet)),
      leaf("clear", {}, "clear", "Use the VPN's name servers again (from the next connect).",
           bind(&Handlers::procDnsClear)),
  };

  app.commands = {
      leaf("login", {"l"}, "login [username] [password]",
           "Login to the Quellor service using username and password.  If either is not provided on the "
           "command line, the application will prompt for them interactively.",
           bind(&Handlers::procLogin)),
      leaf("logout", {"o"}, "logout", "Logout of the Quellor service.", bind(&Handlers::procLogout)),
      leaf("refresh", {"r"}, "refresh", "Refresh servers listing.", bind(&Handlers::procRefresh)),
      leaf("configure", {"n"}, "Configure default server and protocol used by the Quellor service.", "",
           printLine(out, "quellor configure has been deprecated.  Use quellor server and quellor protocol instead.")),
      leaf("servers", {"s"}, "", "Show listing of available Quellor servers.",
           printLine(out, "quellor servers has been deprecated.  Use quellor server instead.")),
      leaf("protocols", {"p"}, "Show listing of available Quellor protocols.", "",
           printLine(out, "quellor protocols has been deprecated.  Use quellor protocol instead.")),
      std::move(connect),
      leaf("disconnect", {"d"}, "disconnect", "Disconnect current connection if any exists",
           bind(&Handlers::procDisconnect)),
      leaf("pause", {}, "pause DURATION",
           "Take the connection down for DURATION (90s, 5m, 1h30m; 1 minute to 24 hours), with the kill "
           "switch lifted meanwhile (lockdown still blocks), then bring it back by itself. A restart of "
           "the service keeps the pause; \"disconnect\" ends it without reconnecting.",
           bind(&Handlers::procPause)),
      leaf("resume", {}, "resume", "End a pause and bring the connection back now.", bind(&Handlers::procResume)),
      std::move(server),
      std::move(protocol),
      std::move(status),
  };
  for (Command& setting : settingCommands(bind)) app.commands.push_back(std::move(setting));
  for (Command* c : {&dns, &exclude, &split, &report}) app.commands.push_back(std::move(*c));
  return app;
}

void AppHelp(std::ostream& out, const HelpPage& page) {
  const bool hasOptions = !page.options.empty();
  std::ostringstream s;
  s << "NAME:\n   " << page.helpName << " - " << page.usage << "\n\n";
  s << "USAGE:\n   " << page.helpName << ' ' << (hasOptions ? "[global options] " : "") << "command"
    << (hasOptions ? " [command options]" : "") << " [arguments...]\n\n";
  s << "VERSION:\n   " << page.version << "\n\n";
  s << "COMMANDS:\n";
  for (const Command* c : page.commands) {
    if (!listed(*c)) continue;
    s << "   " << c->name;
    if (!c->aliases.empty()) {
      s << ", [";
      for (std::size_t i = 0; i < c->aliases.size(); ++i) s << (i > 0 ? " " : "") << c->aliases[i];
      s << ']';
    }
    s << '\t' << c->usage << '\n';
  }
  s << "   \n\nGLOBAL OPTIONS:\n";
  for (const Option& o : page.options) s << "   " << commandtree::OptionLine(o) << '\n';
  s << "   \nHELP:\n";
  s << "   Come Talk With Us On Our Forum: " << kForumUrl << '\n';
  s << "   Feature Requests:  " << kFeedbackUrl << '\n';
  s << "   FAQ: " << kFaqUrl << "\n\n";
  out << commandtree::AlignColumns(s.str());
}

void CommandHelp(std::ostream& out, const HelpPage& page) {
  std::ostringstream s;
  s << "USAGE:\n   ";
  if (!page.usage.empty()) {
    s << page.usage;
  } else {
    s << "command " << page.name << (page.options.empty() ? "" : " [command options]") << " [arguments...]";
  }
  s << "\n\nDESCRIPTION:\n   " << page.description << "\n\nOPTIONS:\n";
  for (const Option& o : page.options) s << "   " << commandtree::OptionLine(o) << '\n';
  s << "   \n";
  out << commandtree::AlignColumns(s.str());
}

}  // namespace quellor::cli
