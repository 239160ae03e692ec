// quellor's command tree driven through the framework with its handlers
// bound to recorders: help, version, completion and usage outputs byte for byte,
// dispatch, option precedence and exit statuses.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tree.h"
#include "commandtree/commandtree.h"
#include "localapi/settingrows.h"

namespace quellor::cli {
namespace {

// Expected texts, one source line per output line so trailing blanks show.
const std::string kAppHelp =
    "NAME:\n"
    "   quellor - Command line interface for managing and connecting to Tarvik Quellor services.\n"
    "\n"
    "USAGE:\n"
    "   quellor [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.8\n"
    "\n"
    "COMMANDS:\n"
    "   login, [l]       login [username] [password]\n"
    "   logout, [o]      logout\n"
    "   refresh, [r]     refresh\n"
    "   connect, [c]     connect\n"
    "   disconnect, [d]  disconnect\n"
    "   pause            pause DURATION\n"
    "   resume           resume\n"
    "   server           server [show | set | list] [parameters]\n"
    "   protocol         protocol [show | set | list] [parameters]\n"
    "   status           status [--json] [--watch]\n"
    "   killswitch       killswitch [on | off | lan [allow | block]]\n"
    "   autoconnect      autoconnect [on | off | fastest]\n"
    "   dns              dns [set ADDRESS... | clear]\n"
    "   exclude          exclude COMMAND [ARGS...]\n"
    "   split            split [list | add PID | remove PID | subnet [add | remove] CIDR]\n"
    "   report           report [--stdout]\n"
    "   help, [h]        Shows a list of commands or help for one command\n"
    "   \n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h     show help (default: false)\n"
    "   --version, -v  print the version (default: false)\n"
    "   \n"
    "HELP:\n"
    "   Come Talk With Us On Our Forum: https://forum.quellor.example/linux\n"
    "   Feature Requests:  https://feedback.quellor.example/linux\n"
    "   FAQ: https://support.quellor.example/vpn/faq\n"
    "\n";

const std::string kConnectHead =
    "USAGE:\n"
    "   connect\n"
    "\n"
    "DESCRIPTION:\n"
    "   Connect to Quellor server. If servername or protocol flags are set they will become the new default "
    "settings. With --fastest [PROTOCOL] the server is the one with the lowest round trip, measured now, among "
    "those that offer the protocol and answered.\n"
    "\n"
    "OPTIONS:\n"
    "   --servername value  Name of the server to connect to [$QLOR_SERVERNAME]\n"
    "   --protocol value    Protocol to use for the connection [$QLOR_PROTOCOL]\n"
    "   --fastest           connect to the server with the lowest round trip (default: false)\n";

// Through the help command the help option is not listed ...
const std::string kConnectHelp = kConnectHead + "   \n";
// ... asked with the help option on the command, it is, last.
const std::string kConnectOwnHelp = kConnectHead +
                                    "   --help, -h          show help (default: false)\n"
                                    "   \n";

const std::string kConfigureHelp =
    "USAGE:\n"
    "   Configure default server and protocol used by the Quellor service.\n"
    "\n"
    "DESCRIPTION:\n"
    "   \n"
    "\n"
    "OPTIONS:\n"
    "   \n";

const std::string kServersHelp =
    "USAGE:\n"
    "   command servers [arguments...]\n"
    "\n"
    "DESCRIPTION:\n"
    "   Show listing of available Quellor servers.\n"
    "\n"
    "OPTIONS:\n"
    "   \n";

const std::string kServersOwnHelp =
    "USAGE:\n"
    "   command servers [command options] [arguments...]\n"
    "\n"
    "DESCRIPTION:\n"
    "   Show listing of available Quellor servers.\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help (default: false)\n"
    "   \n";

const std::string kServerSetOwnHelp =
    "USAGE:\n"
    "   set [server fqdn or common name]\n"
    "\n"
    "DESCRIPTION:\n"
    "   Set the Quellor server for connection.\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help (default: false)\n"
    "   \n";

const std::string kServerGroupHelp =
    "NAME:\n"
    "   quellor server - server [show | set | list] [parameters]\n"
    "\n"
    "USAGE:\n"
    "   quellor server command [command options] [arguments...]\n"
    "\n"
    "DESCRIPTION:\n"
    "   Show, list or set Quellor servers\n"
    "\n"
    "COMMANDS:\n"
    "   show     show\n"
    "   list     list [--latency] [--sort latency] [--json]\n"
    "   set      set [server fqdn or common name]\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h     show help (default: false)\n"
    "   --version, -v  print the version (default: false)\n";

const std::string kProtocolGroupHelp =
    "NAME:\n"
    "   quellor protocol - protocol [show | set | list] [parameters]\n"
    "\n"
    "USAGE:\n"
    "   quellor protocol command [command options] [arguments...]\n"
    "\n"
    "DESCRIPTION:\n"
    "   Show, set or list Quellor protocols\n"
    "\n"
    "COMMANDS:\n"
    "   show     show\n"
    "   list     list\n"
    "   set      set [protocol]\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h     show help (default: false)\n"
    "   --version, -v  print the version (default: false)\n";

struct Call {
  std::string handler;
  std::vector<std::string> args;
  std::string servername, protocol;
};

struct Outcome {
  std::string out, err;
  int status = -1;
  std::vector<Call> calls;
};

// Runs quellor's tree on `args` with handlers that record what they were
// given and return `handlerError`.
Outcome RunQuellor(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                   Error handlerError = {}) {
  Outcome o;
  auto record = [&o, handlerError](std::string name) {
    return [&o, handlerError, name](commandtree::Invocation& ctx) {
      Call call{name, {}, ctx.Option("servername"), ctx.Option("protocol")};
      for (std::size_t i = 0; !ctx.Arg(i).empty(); ++i) call.args.push_back(ctx.Arg(i));
      EXPECT_EQ(ctx.HasArgs(), !call.args.empty());
      o.calls.push_back(std::move(call));
      return handlerError;
    };
  };
  const std::pair<Handler, std::string> names[] = {
      {&commands::Handlers::procLogin, "login"},
      {&commands::Handlers::procLogout, "logout"},
      {&commands::Handlers::procRefresh, "refresh"},
      {&commands::Handlers::procConnect, "connect"},
      {&commands::Handlers::procDisconnect, "disconnect"},
      {&commands::Handlers::procPause, "pause"},
      {&commands::Handlers::procResume, "resume"},
      {&commands::Handlers::procStatus, "status"},
      {&commands::Handlers::procShowServer, "server show"},
      {&commands::Handlers::procListServers, "server list"},
      {&commands::Handlers::procSetServer, "server set"},
      {&commands::Handlers::procShowProtocol, "protocol show"},
      {&commands::Handlers::procListProtocols, "protocol list"},
      {&commands::Handlers::procSetProtocol, "protocol set"},
      {&commands::Handlers::procShowKillSwitch, "killswitch"},
      {&commands::Handlers::procKillSwitchOn, "killswitch on"},
      {&commands::Handlers::procKillSwitchOff, "killswitch off"},
      {&commands::Handlers::procShowKillSwitchLan, "killswitch lan"},
      {&commands::Handlers::procKillSwitchLanAllow, "killswitch lan allow"},
      {&commands::Handlers::procKillSwitchLanBlock, "killswitch lan block"},
      {&commands::Handlers::procShowLockdown, "killswitch lockdown"},
      {&commands::Handlers::procLockdownOn, "killswitch lockdown on"},
      {&commands::Handlers::procLockdownOff, "killswitch lockdown off"},
      {&commands::Handlers::procShowAutoConnect, "autoconnect"},
      {&commands::Handlers::procAutoConnectOn, "autoconnect on"},
      {&commands::Handlers::procAutoConnectOff, "autoconnect off"},
      {&commands::Handlers::procAutoConnectFastest, "autoconnect fastest"},
      {&commands::Handlers::procShowDns, "dns"},
      {&commands::Handlers::procDnsSet, "dns set"},
      {&commands::Handlers::procDnsClear, "dns clear"},
      {&commands::Handlers::procReport, "report"},
      {&commands::Handlers::procExclude, "exclude"},
      {&commands::Handlers::procSplitList, "split"},
      {&commands::Handlers::procSplitAdd, "split add"},
      {&commands::Handlers::procSplitRemove, "split remove"},
      {&commands::Handlers::procSplitSubnetAdd, "split subnet add"},
      {&commands::Handlers::procSplitSubnetRemove, "split subnet remove"},
  };
  const Bind bind = [&](Handler handler) {
    for (const auto& [bound, name] : names) {
      if (bound == handler) return record(name);
    }
    ADD_FAILURE() << "a command is bound to a handler the test does not know";
    return record("?");
  };
  // The listers of completion candidates answer as a service would.
  const BindLister lister = [](Lister list) -> commandtree::Candidates {
    if (list == &commands::Handlers::serverCandidates) {
      return [] { return std::vector<commandtree::Candidate>{"France - Paris", "fr.example", "Germany", "de.example"}; };
    }
    if (list == &commands::Handlers::protocolCandidates) {
      return [] { return std::vector<commandtree::Candidate>{"pptp", "openvpn160", "openvpn256"}; };
    }
    if (list == &commands::Handlers::ownProcessCandidates) {
      return [] { return std::vector<commandtree::Candidate>{{"4242", "firefox"}, {"4343", "bash"}}; };
    }
    if (list == &commands::Handlers::excludedProcessCandidates) {
      return [] { return std::vector<commandtree::Candidate>{{"4242", "firefox"}}; };
    }
    ADD_FAILURE() << "a word completes from a lister the test does not know";
    return {};
  };
  std::ostringstream out, err;
  const commandtree::App app = QuellorApp(bind, lister, out);
  std::vector<std::string> argv{"/usr/bin/quellor"};
  argv.insert(argv.end(), args.begin(), args.end());
  o.status = commandtree::Run(app, argv, out, err, [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

struct OutputCase {
  std::vector<std::string> args;
  std::string out;
  int status = 0;
};

void ExpectOutputs(const std::vector<OutputCase>& cases) {
  for (const OutputCase& c : cases) {
    SCOPED_TRACE("quellor " + Joined(c.args));
    const Outcome o = RunQuellor(c.args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.calls.empty()) << "handler ran: " << o.calls.front().handler;
  }
}

TEST(QuellorTreeTest, HelpAndVersionOutputs) {
  ExpectOutputs({
      {{}, kAppHelp},
      {{"help"}, kAppHelp},
      {{"h"}, kAppHelp},
      {{"--help"}, kAppHelp},
      {{"-h"}, kAppHelp},
      {{"-h", "-v"}, kAppHelp},  // help wins over version
      {{"--help", "login"}, kAppHelp},
      {{"--version"}, "quellor version 1.8\n"},
      {{"-v", "logout"}, "quellor version 1.8\n"},
      {{"help", "connect"}, kConnectHelp},
      {{"h", "c"}, kConnectHelp},
      {{"connect", "--help"}, kConnectOwnHelp},
      {{"c", "-h", "Paris"}, kConnectOwnHelp},
      {{"connect", "--servername", "Paris", "-help"}, kConnectOwnHelp},
      {{"help", "configure"}, kConfigureHelp},
      {{"help", "n"}, kConfigureHelp},
      {{"help", "servers"}, kServersHelp},
      {{"servers", "--help"}, kServersOwnHelp},
      {{"server", "--help"}, kServerGroupHelp},
      {{"protocol", "-h"}, kProtocolGroupHelp},
      {{"server", "help"}, kServerGroupHelp},
      {{"server", "h"}, kServerGroupHelp},
      {{"server", "--version"}, "quellor version 1.8\n"},
      {{"server", "set", "--help"}, kServerSetOwnHelp},
      {{"server", "help", "set"},
       "USAGE:\n   set [server fqdn or common name]\n\nDESCRIPTION:\n   Set the Quellor server for connection.\n"
       "\nOPTIONS:\n   \n"},
      {{"help", "logout"}, "USAGE:\n   logout\n\nDESCRIPTION:\n   Logout of the Quellor service.\n\nOPTIONS:\n   \n"},
      {{"help", "help"},
       "USAGE:\n   Shows a list of commands or help for one command\n\nDESCRIPTION:\n   \n\nOPTIONS:\n   \n"},
  });
}

TEST(QuellorTreeTest, DeprecatedCommandsAndGroupReminders) {
  const std::string configure =
      "quellor configure has been deprecated.  Use quellor server and quellor protocol instead.\n";
  const std::string servers = "quellor servers has been deprecated.  Use quellor server instead.\n";
  const std::string protocols = "quellor protocols has been deprecated.  Use quellor protocol instead.\n";
  const std::string serverHint = "Please see usage statement by running: quellor server help\n";
  const std::string protocolHint = "Please see usage statement by running: quellor protocol help\n";
  ExpectOutputs({
      {{"configure"}, configure},
      {{"n", "extra"}, configure},
      {{"servers"}, servers},
      {{"s"}, servers},  // the alias belongs to the old command, not the group
      {{"protocols"}, protocols},
      {{"p"}, protocols},
      {{"server"}, serverHint},
      {{"server", "frobnicate"}, serverHint},
      {{"server", "s"}, serverHint},  // sub-commands have no aliases
      {{"server", "Show"}, serverHint},
      {{"protocol"}, protocolHint},
  });
}

TEST(QuellorTreeTest, DispatchReachesTheRightHandlerWithItsArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string handler;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {{"login"}, "login", {}},
      {{"l", "alice", "s3cret"}, "login", {"alice", "s3cret"}},
      {{"logout"}, "logout", {}},
      {{"o"}, "logout", {}},
      {{"r"}, "refresh", {}},
      {{"c", "Paris", "openvpn256"}, "connect", {"Paris", "openvpn256"}},
      {{"disconnect"}, "disconnect", {}},
      {{"d"}, "disconnect", {}},
      {{"server", "show"}, "server show", {}},
      {{"server", "list"}, "server list", {}},
      {{"server", "set", "France - Paris "}, "server set", {"France - Paris "}},
      {{"protocol", "show"}, "protocol show", {}},
      {{"protocol", "list"}, "protocol list", {}},
      {{"protocol", "set", "scintra"}, "protocol set", {"scintra"}},
      {{"login", "--", "-dash-user"}, "login", {"-dash-user"}},
      {{"login", "-", "pw"}, "login", {"-", "pw"}},
      {{"protocol", "--", "show"}, "protocol show", {}},
      {{"killswitch"}, "killswitch", {}},
      {{"killswitch", "maybe"}, "killswitch", {"maybe"}},
      {{"killswitch", "on"}, "killswitch on", {}},
      {{"killswitch", "off"}, "killswitch off", {}},
      {{"killswitch", "lan"}, "killswitch lan", {}},
      {{"killswitch", "lan", "allow"}, "killswitch lan allow", {}},
      {{"killswitch", "lan", "block"}, "killswitch lan block", {}},
      {{"autoconnect"}, "autoconnect", {}},
      {{"autoconnect", "on"}, "autoconnect on", {}},
      {{"autoconnect", "fastest"}, "autoconnect fastest", {}},
      {{"dns"}, "dns", {}},
      {{"dns", "set", "9.9.9.9", "2620:fe::fe"}, "dns set", {"9.9.9.9", "2620:fe::fe"}},
      {{"dns", "clear"}, "dns clear", {}},
      {{"report", "--stdout"}, "report", {}},
      // What follows the command to run is its own, options too.
      {{"exclude", "ping", "-c", "3", "--", "x"}, "exclude", {"ping", "-c", "3", "--", "x"}},
      {{"split"}, "split", {}},
      {{"split", "list"}, "split", {}},
      {{"split", "add", "4242"}, "split add", {"4242"}},
      {{"split", "remove", "4242"}, "split remove", {"4242"}},
      {{"split", "subnet", "add", "192.0.2.0/24"}, "split subnet add", {"192.0.2.0/24"}},
      {{"split", "subnet", "remove", "2001:db8::/32"}, "split subnet remove", {"2001:db8::/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("quellor " + Joined(c.args));
    const Outcome o = RunQuellor(c.args);
    ASSERT_EQ(o.calls.size(), 1u);
    EXPECT_EQ(o.calls[0].handler, c.handler);
    EXPECT_EQ(o.calls[0].args, c.seen);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
  }
}

TEST(QuellorTreeTest, ConnectOptionsComeFromCommandLineThenEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string servername, protocol;
    std::vector<std::string> seen;
  };
  const std::map<std::string, std::string> env = {{"QLOR_SERVERNAME", "Env Server"},
                                                  {"QLOR_PROTOCOL", "pptp"}};
  const Case cases[] = {
      {{"connect"}, {}, "", "", {}},
      {{"connect"}, env, "Env Server", "pptp", {}},
      {{"connect"}, {{"QLOR_PROTOCOL", ""}}, "", "", {}},
      {{"connect", "--servername", "Paris"}, env, "Paris", "pptp", {}},
      {{"connect", "-servername=Oslo", "-protocol", "scintra"}, env, "Oslo", "scintra", {}},
      {{"connect", "--protocol=", "x"}, env, "Env Server", "", {"x"}},  // given empty still wins
      {{"connect", "--servername=a=b"}, {}, "a=b", "", {}},
      {{"connect", "--servername", "a", "--servername", "b"}, {}, "b", "", {}},
      {{"connect", "--servername=-odd-"}, {}, "-odd-", "", {}},
      // Options may stand anywhere among the command's arguments.
      {{"connect", "Paris", "--protocol", "pptp"}, {}, "", "pptp", {"Paris"}},
      {{"connect", "Paris", "-protocol=pptp", "openvpn160"}, {}, "", "pptp", {"Paris", "openvpn160"}},
      {{"c", "--protocol", "pptp", "--", "--servername"}, {}, "", "pptp", {"--servername"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("quellor " + Joined(c.args));
    const Outcome o = RunQuellor(c.args, c.env);
    ASSERT_EQ(o.calls.size(), 1u) << o.out;
    EXPECT_EQ(o.calls[0].servername, c.servername);
    EXPECT_EQ(o.calls[0].protocol, c.protocol);
    EXPECT_EQ(o.calls[0].args, c.seen);
  }
}

TEST(QuellorTreeTest, OptionLookUpBelongsToTheRunningCommand) {
  // server set has no options: connect's environment default does not
  // reach it.
  const Outcome o = RunQuellor({"server", "set", "Oslo"}, {{"QLOR_SERVERNAME", "Env Server"}});
  ASSERT_EQ(o.calls.size(), 1u);
  EXPECT_EQ(o.calls[0].servername, "");
}

TEST(QuellorTreeTest, UsageErrorsPrintTheParserErrorAndTheHelpOfTheirLevel) {
  ExpectOutputs({
      {{"--frob"}, "Incorrect Usage. option not defined: --frob\n\n" + kAppHelp, 1},
      {{"-x", "login"}, "Incorrect Usage. option not defined: -x\n\n" + kAppHelp, 1},
      {{"--help=maybe"}, "Incorrect Usage. invalid value \"maybe\" for option --help\n\n" + kAppHelp, 1},
      {{"---help"}, "Incorrect Usage. bad option syntax: ---help\n\n" + kAppHelp, 1},
      {{"connect", "--servername"}, "Incorrect Usage: option needs a value: --servername\n\n" + kConnectOwnHelp, 1},
      {{"connect", "--server=Paris"}, "Incorrect Usage: option not defined: --server\n\n" + kConnectOwnHelp, 1},
      {{"connect", "Paris", "--protocol", "-x"},
       "Incorrect Usage: option needs a value: --protocol\n\n" + kConnectOwnHelp, 1},
      {{"connect", "-Paris"}, "Incorrect Usage: option not defined: -Paris\n\n" + kConnectOwnHelp, 1},
      {{"servers", "-v"}, "Incorrect Usage: option not defined: -v\n\n" + kServersOwnHelp, 1},
      {{"server", "--frob", "show"}, "Incorrect Usage. option not defined: --frob\n\n" + kServerGroupHelp, 1},
      {{"server", "set", "-q"}, "Incorrect Usage: option not defined: -q\n\n" + kServerSetOwnHelp, 1},
      {{"--generate-bash-completion", "login"},
       "Incorrect Usage. option not defined: --generate-bash-completion\n\n" + kAppHelp, 1},
  });
}

TEST(QuellorTreeTest, UnknownTopicsGoToStandardErrorWithStatusThree) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const Case cases[] = {
      {{"frobnicate"}, "frobnicate"},
      {{"Login"}, "Login"},
      {{"help", "frobnicate"}, "frobnicate"},
      {{"h", "show"}, "show"},  // sub-commands are topics of their group only
      {{"server", "help", "connect"}, "connect"},
      {{"help", "100%"}, "100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("quellor " + Joined(c.args));
    const Outcome o = RunQuellor(c.args);
    EXPECT_EQ(o.err, "No help topic for '" + c.word + "'\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(o.calls.empty());
  }
}

TEST(QuellorTreeTest, HandlerErrorEndsWithStatusOneAndPrintsNothingMore) {
  const Outcome failed = RunQuellor({"logout"}, {}, Error::Rejected("Logout failed"));
  ASSERT_EQ(failed.calls.size(), 1u);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "");

  const Outcome group = RunQuellor({"protocol", "set", "x"}, {}, Error::NotFound("Protocol not found."));
  EXPECT_EQ(group.status, 1);
  EXPECT_EQ(group.out + group.err, "");

  EXPECT_EQ(RunQuellor({"logout"}).status, 0);
}

// Every setting row is the command its path spells, its choices that
// command's sub-commands (then the rows nested under it), each bound to
// the handler of its words, with the row's help.
TEST(QuellorTreeTest, EachSettingRowIsTheCommandOfItsPathWithItsChoices) {
  auto helpPage = [](std::string_view usage, std::string_view description) {
    return "USAGE:\n   " + std::string(usage) + "\n\nDESCRIPTION:\n   " + std::string(description) + "\n\nOPTIONS:\n   \n";
  };
  for (const localapi::Setting* row : localapi::kSettings) {
    std::vector<std::string> words;
    for (std::size_t at = 1, end; at <= row->path.size(); at = end + 1) {
      end = std::min(row->path.find('/', at), row->path.size());
      words.emplace_back(row->path.substr(at, end - at));
    }
    std::string command;
    for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
    SCOPED_TRACE(command);
    const std::vector<std::string> parent(words.begin(), words.end() - 1);
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
      args.insert(args.end(), more.begin(), more.end());
      return args;
    };

    Outcome shown = RunQuellor(words);
    ASSERT_EQ(shown.calls.size(), 1u);
    EXPECT_EQ(shown.calls[0].handler, command);
    EXPECT_EQ(RunQuellor(with(parent, {"help", words.back()})).out, helpPage(row->usage, row->description));

    std::string completion;
    for (const localapi::SettingChoice& choice : row->choices()) {
      const std::string word(choice.word);
      completion += word + "\n";
      Outcome chosen = RunQuellor(with(words, {word}));
      ASSERT_EQ(chosen.calls.size(), 1u) << word;
      EXPECT_EQ(chosen.calls[0].handler, command + " " + word);
      EXPECT_EQ(RunQuellor(with(words, {"help", word})).out, helpPage(word, choice.help));
    }
    for (const localapi::Setting* nested : localapi::kSettings) {
      if (nested->path.starts_with(std::string(row->path) + "/")) {
        completion += std::string(nested->path.substr(row->path.size() + 1)) + "\n";
      }
    }
    EXPECT_EQ(RunQuellor(with(words, {"--generate-bash-completion"})).out, completion + "help\nh\n");
  }
}

TEST(QuellorTreeTest, CompletionListsTheNamesOptionsOrValuesOfTheWordReached) {
  const std::string top =
      "login\nl\nlogout\no\nrefresh\nr\nconfigure\nn\nservers\ns\nprotocols\np\n"
      "connect\nc\ndisconnect\nd\npause\nresume\nserver\nprotocol\nstatus\nkillswitch\nautoconnect\ndns\nexclude\nsplit\nreport\nhelp\nh\n";
  const std::string group = "show\nlist\nset\nhelp\nh\n";
  const std::string flag = "--generate-bash-completion";
  const std::string servers = "France - Paris\nfr.example\nGermany\nde.example\n";
  ExpectOutputs({
      {{flag}, top},
      {{"-v", flag}, "--version\n-v\n"},
      {{"--", flag}, "--help\n--version\n"},
      {{"-", flag}, "--help\n-h\n--version\n-v\n"},
      {{"help", flag}, top},
      {{"server", flag}, group},
      {{"protocol", flag}, group},
      {{"killswitch", flag}, "on\noff\nlan\nlockdown\nhelp\nh\n"},
      {{"killswitch", "lan", flag}, "allow\nblock\nhelp\nh\n"},
      {{"split", flag}, "list\nadd\nremove\nsubnet\nhelp\nh\n"},
      {{"split", "add", flag}, "4242\n4343\n"},
      {{"split", "remove", flag}, "4242\n"},
      {{"split", "add", "4242", flag}, ""},
      {{"server", "h", flag}, group},
      {{"server", "set", flag}, servers},
      {{"server", "set", flag + "=Fr"}, "France\\ -\\ Paris\n"},  // as bash, minding case
      {{"server", "set", "Paris", flag}, ""},
      {{"server", "--h", flag}, "--help\n"},
      {{"connect", flag}, servers},
      {{"c", "--protocol", "pptp", flag + "=\"France - "}, "France - Paris\n"},
      {{"connect", "France - Paris", flag + "=open"}, "openvpn160\nopenvpn256\n"},
      {{"connect", "Germany", "pptp", flag}, ""},
      {{"connect", "--servername", flag + "=G"}, "Germany\n"},
      {{"connect", "--protocol", flag + "=p"}, "pptp\n"},
      {{"protocol", "set", flag}, "pptp\nopenvpn160\nopenvpn256\n"},
      {{"protocol", "set", "pptp", flag}, ""},
      {{"connect", "--s", flag}, "--servername\n"},
      {{"c", "--servername", "Paris", "--p", flag}, "--protocol\n"},
      {{"login", "alice", flag}, ""},
      {{"frobnicate", flag}, ""},
  });
}

}  // namespace
}  // namespace quellor::cli
