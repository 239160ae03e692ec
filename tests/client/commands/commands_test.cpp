#include "commands/handlers.h"
#include "hostnet/lan.h"

#include <gtest/gtest.h>

#include <regex>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jsonform/jsonform.h"
#include "localapi/latency.h"
#include "localapi/servernames.h"
#include "accountsettings/settings.h"
#include "support/fake_service.h"

namespace quellor::commands {
namespace {

using quellor::testing::FakeReply;
using quellor::testing::FakeService;

class FakeInvocation : public commandtree::Invocation {
 public:
  FakeInvocation(std::vector<std::string> args = {},
              std::map<std::string, std::string, std::less<>> options = {})
      : args_(std::move(args)), options_(std::move(options)) {}
  bool HasArgs() const override { return !args_.empty(); }
  std::string Arg(std::size_t i) const override { return i < args_.size() ? args_[i] : ""; }
  std::string Option(std::string_view name) const override {
    auto it = options_.find(name);
    return it == options_.end() ? "" : it->second;
  }

 private:
  std::vector<std::string> args_;
  std::map<std::string, std::string, std::less<>> options_;
};

struct Exited {
  int status;
};

using Proc = Error (Handlers::*)(commandtree::Invocation&);

constexpr char kLocations[] =
    R"([{"Name":"France - Paris","Hostname":"fr.example","Rank":3},)"
    R"({"Name":"Germany","Hostname":"de.example","Rank":1},)"
    R"({"Name":"Austria","Hostname":"at.example","Rank":1}])";

// Handlers wired to a scripted service, a pseudo-terminal for input, a
// string for output, a recorded wait and an exit that unwinds.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    ::openpty(&master_, &slave_, nullptr, nullptr, nullptr);
    // A logged-in account with three locations and no selection yet.
    service.On("GET /auth", 200, R"({"status":"Authorized"})");
    service.On("POST /auth", 200, R"({"status":"Authorized"})");
    Locations(kLocations);
    service.On("GET /settings/server", 200, "{}");
    service.On("GET /settings/protocol", 200, R"([""])");
    service.On("GET /settings/protocols", 200, R"(["pptp","openvpn160","openvpn256","scintra"])");
    service.On("PUT /servers/*", 200, R"({"status":"Server connection entry created"})");
    service.On("PUT /connect", 200, R"({"status":"Quellor Connected"})");
  }
  ~CommandsTest() override {
    ::close(master_);
    ::close(slave_);
  }

  void Locations(const std::string& list) {
    service.On("GET /settings", 200, R"({"Vpn":{"Locations":)" + list + "}}");
    service.On("GET /settings/servers", 200, list);
    service.On("GET /servers/names", 200, NamesOf(list));
  }
  // GET /servers/names's answer for the same locations.
  static std::string NamesOf(const std::string& list) {
    accountsettings::List<accountsettings::LocationName> locations;
    if (!jsonform::Read(list, locations).ok()) return "not the names";
    std::vector<accountsettings::LocationName> sorted = locations.value_or(std::vector<accountsettings::LocationName>{});
    std::stable_sort(sorted.begin(), sorted.end(), accountsettings::ByName{});
    localapi::ServerNamesJson names;
    for (const auto& l : sorted) {
      names.names.push_back(l.Name);
      names.hostnames.push_back(l.Hostname);
    }
    return jsonform::Write(names);
  }
  void Current(const std::string& server, const std::string& protocol) {
    service.On("GET /settings/server", 200, server);
    service.On("GET /settings/protocol", 200, "[\"" + protocol + "\"]");
  }
  // Input the user has typed ahead; "\x04" at the start of a line ends it.
  void Type(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Runs one handler; returns what it printed.
  std::string Run(Proc proc, FakeInvocation ctx = {}, int port = 0) {
    out_.str("");
    Deps deps{serviceclient::ServiceClient(
                  serviceclient::ServiceAddress{"127.0.0.1", port ? port : service.port()},
                  [] { return Result<std::string>{"testhost", {}}; }),
              slave_, &out_,
              [](int status) { throw Exited{status}; },
              [] { return std::time_t{1797430931}; },
              progressFd};
    deps.sshConnection = sshConnection;
    Handlers h(std::move(deps));
    exitStatus = -1;
    try {
      err = (h.*proc)(ctx);
    } catch (const Exited& e) {
      exitStatus = e.status;
    }
    ::tcflush(slave_, TCIFLUSH);  // what the command left unread goes with it
    return out_.str();
  }

  // A port with nobody listening.
  static int DeadPort() {
    FakeService gone;
    return gone.port();
  }

  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : service.Calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  FakeService service;
  Error err;
  int exitStatus = -1;
  int progressFd = -1;  // no terminal: no progress line
  std::string sshConnection;  // SSH_CONNECTION of the session; empty: none

 private:
  int master_ = -1, slave_ = -1;
  std::ostringstream out_;
};

// --- login ---------------------------------------------------------------

// What is outside the tunnel in columns of spaces (a tab would reach the
// terminal as "\t"), a command's control characters escaped.
TEST_F(CommandsTest, SplitListsProgramsInColumnsAndThenSubnets) {
  service.On("GET /split", 200,
             R"({"programs":[{"pid":812,"user":"alice","command":"sleep 60"},)"
             R"({"pid":31337,"user":"bo","command":"sh -c \u001b[2J"}],"subnets":["192.0.2.0/24"]})");
  EXPECT_EQ(Run(&Handlers::procSplitList),
            "Programs outside the tunnel:\n"
            "    812  alice  sleep 60\n"
            "  31337  bo     sh -c \\x1B[2J\n"
            "Subnets outside the tunnel:\n"
            "  192.0.2.0/24\n");
  service.On("GET /split", 200, R"({"programs":[],"subnets":[]})");
  EXPECT_EQ(Run(&Handlers::procSplitList), "Nothing is outside the tunnel\n");
}

TEST_F(CommandsTest, LoginAsksOnlyForWhatIsMissingAndSendsTrimmedValues) {
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    std::string output;
  };
  const Case cases[] = {
      {{"bob", "pw"}, "", "Login result: Authorized\n"},
      {{" bob ", "\tpw "}, "", "Login result: Authorized\n"},
      {{"bob"}, "  pw \n", "Password: \nLogin result: Authorized\n"},
      {{" ", "pw"}, " bob \n", "Username: Login result: Authorized\n"},
      {{}, "  bob\t\n pw \n", "Username: Password: \nLogin result: Authorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Type(c.typed);
    EXPECT_EQ(Run(&Handlers::procLogin, FakeInvocation(c.args)), c.output);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(service.Requests().back().body, R"({"username":"bob","password":"pw"})");
  }
}

TEST_F(CommandsTest, LoginReportsRefusalAndUnreachableService) {
  service.On("POST /auth", 401, R"({"status":"Not authorized"})");
  EXPECT_EQ(Run(&Handlers::procLogin, FakeInvocation({"bob", "pw"})),
            "Login failed! 401: Not authorized\n");
  EXPECT_FALSE(err.ok());

  // Nothing is asked for when the service is not there.
  const int port = DeadPort();
  const std::string unreachable =
      "Error: quellorservice is not running (no answer on 127.0.0.1:" + std::to_string(port) + ")\n";
  EXPECT_EQ(Run(&Handlers::procLogin, FakeInvocation({"bob", "pw"}), port), unreachable);
  EXPECT_FALSE(err.ok());
  Type("bob\n");
  EXPECT_EQ(Run(&Handlers::procLogin, FakeInvocation(), port), unreachable);
  EXPECT_FALSE(err.ok());
}

TEST_F(CommandsTest, LoginStopsWhenInputEndsAtTheUserNamePrompt) {
  Type("\x04");
  EXPECT_EQ(Run(&Handlers::procLogin), "Username: ");
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Calls("POST").empty());
}

// --- the login check before connect and the selection commands -----------

TEST_F(CommandsTest, MissingLoginIsAskedForAndTheCommandGoesOn) {
  service.On("GET /auth", 401, R"({"status":"Not authorized"})");
  Type("bob\npw\n");
  EXPECT_EQ(Run(&Handlers::procShowProtocol),
            "Missing login details, please enter them now\nUsername: Password: \nopenvpn256\n");
  EXPECT_EQ(service.Requests()[1].body, R"({"username":"bob","password":"pw"})");

  // A refused login ends the command: what follows could only be refused.
  service.On("POST /auth", 401, R"({"status":"Not authorized"})");
  Type("bob\nwrong\n");
  EXPECT_EQ(Run(&Handlers::procShowProtocol),
            "Missing login details, please enter them now\nUsername: Password: \n"
            "Login failed! 401: Not authorized\n");
  EXPECT_EQ(exitStatus, 1);

  // Input that ends at the prompt: no login is tried.
  const size_t posts = Calls("POST").size();
  Type("\x04");
  EXPECT_EQ(Run(&Handlers::procShowProtocol),
            "Missing login details, please enter them now\nUsername: openvpn256\n");
  EXPECT_EQ(Calls("POST").size(), posts);
}

TEST_F(CommandsTest, FailedAutomaticLoginEndsTheProcessWithStatusOne) {
  service.On("GET /auth", 401, "");
  service.On("POST /auth", FakeReply{200, R"({"status":"Authorized"})", true});
  Type("bob\npw\n");
  EXPECT_EQ(Run(&Handlers::procConnect),
            "Missing login details, please enter them now\nUsername: Password: \n"
            "Login failed! 200: Failed to read repsonse body\n");
  EXPECT_EQ(exitStatus, 1);
  EXPECT_TRUE(Calls("PUT").empty());

  // An unreachable service fails the same way.
  Type("bob\npw\n");
  Run(&Handlers::procSetServer, FakeInvocation({"Germany"}), DeadPort());
  EXPECT_EQ(exitStatus, 1);
}

// --- connect -------------------------------------------------------------

TEST_F(CommandsTest, ConnectTakesArgumentsThenOptionsThenTheCurrentChoice) {
  Current(R"({"Name":"Germany","Hostname":"de.example"})", "openvpn160");
  using Opts = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::vector<std::string> args;
    Opts options;
    std::string install;
  };
  const Case cases[] = {
      {{"Austria", "pptp"}, {{"servername", "X"}, {"protocol", "scintra"}},
       "PUT /servers/Austria/pptp"},
      {{"Austria"}, {{"protocol", "scintra"}}, "PUT /servers/Austria/scintra"},
      {{"Austria"}, {}, "PUT /servers/Austria/openvpn160"},
      {{"Austria", ""}, {{"protocol", "pptp"}}, "PUT /servers/Austria/pptp"},
      {{""}, {{"servername", "X"}}, "PUT /servers/Germany/openvpn160"},
      {{}, {{"servername", " France - Paris "}, {"protocol", " pptp "}},
       "PUT /servers/France%20-%20Paris/pptp"},
      {{}, {}, "PUT /servers/Germany/openvpn160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install);
    EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation(c.args, c.options)),
              "Success! Quellor Connected\n");
    const auto calls = service.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], c.install);
    // Right after the install call's answer, with nothing between.
    EXPECT_EQ(calls.back(), "PUT /connect");
  }
}

TEST_F(CommandsTest, ConnectFailures) {
  // The install call fails: the error, no connect.
  service.On("PUT /servers/*", FakeReply{200, "{}", true});
  std::string out = Run(&Handlers::procConnect, FakeInvocation({"Germany", "pptp"}));
  EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Calls("PUT /connect").empty());

  // A refusal of the install call stops the command just as well.
  service.On("PUT /servers/*", 400, R"({"status":"Server connection entry creation failed"})");
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"Germany"})),
            "Error: could not connect to Germany over openvpn256: Server connection entry creation failed\n");
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Calls("PUT /connect").empty());

  // A refused connect shows NetworkManager's reason, else the tool's error.
  service.On("PUT /servers/*", 200, R"({"status":"Server connection entry created"})");
  service.On("PUT /connect", 400,
             R"({"error":"exit status 4","reason":"Connection activation failed: No valid secrets",)"
             R"("status":"Server connect request failed"})");
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"Germany"})),
            "Error: could not connect to Germany over openvpn256: Connection activation failed: No valid secrets\n");
  EXPECT_FALSE(err.ok());
  service.On("PUT /connect", 400, R"({"error":"exit status 4","status":"Server connect request failed"})");
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"Germany"})),
            "Error: could not connect to Germany over openvpn256: Server connect request failed: exit status 4\n");
  // The service keeps the target: the second line says what it does next.
  const std::string target = R"("target":{"state":"connected","hostname":"de.example","protocol":"openvpn256"})";
  for (const auto& [state, second] : std::vector<std::pair<std::string, std::string>>{
           {R"({"state":"connecting","attempt":1,"retry":"2026-12-16T14:02:15Z",)" + target + "}",
            R"(^The service keeps trying \(attempt 2 at [0-9: -]+\); "quellor disconnect" stops it\.$)"},
           {R"({"state":"failed","attempt":3,"failure":"the pptp plugin of NetworkManager is not installed",)" +
                target + "}",
            R"(^The service stopped trying: no retry can mend this; "quellor disconnect" lifts the block\.$)"},
           {R"({"state":"disconnected","target":{"state":"disconnected"}})", ""}}) {
    SCOPED_TRACE(state);
    service.On("GET /connect", 200, state);
    out = Run(&Handlers::procConnect, FakeInvocation({"Germany"}));
    const size_t firstEnd = out.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_EQ(out.substr(0, firstEnd), "Error: could not connect to Germany over openvpn256: Server connect request failed: exit status 4");
    const std::string rest = out.substr(firstEnd + 1);
    if (second.empty()) {
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_TRUE(std::regex_search(rest.substr(0, rest.size() - 1), std::regex(second))) << rest;
    }
  }
  service.On("GET /connect", 500, "{}");

  // No protocol can be determined.
  service.On("GET /settings/protocols", 200, R"(["l2tpx"])");
  const size_t puts = Calls("PUT").size();
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"Germany"})),
            "Error: Protocol not found.\n");
  EXPECT_EQ(Calls("PUT").size(), puts);
}

TEST_F(CommandsTest, ConnectToANameNothingHasSuggestsNearNames) {
  service.On("PUT /servers/*", 500,
             R"({"code":"server_lookup_failed","error":"Server not found in cached settings: x",)"
             R"("status":"Error looking up server"})");
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"Germny"}, "Error: no server named \"Germny\". Did you mean \"Germany\"?\n"},
      {{"fr.exampel"}, "Error: no server named \"fr.exampel\". Did you mean \"fr.example\"?\n"},
      {{"Xyzzy"}, "Error: no server named \"Xyzzy\". See \"quellor server list\".\n"},
      // The protocol is looked at first, before anything is stored.
      {{"Germany", "openvpn265"},
       "Error: no protocol named \"openvpn265\". Did you mean \"openvpn256\" or \"openvpn160\"?\n"},
      {{"Germany", "wireguard"}, "Error: no protocol named \"wireguard\". See \"quellor protocol list\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation(c.args)), c.output);
    EXPECT_TRUE(err.IsNotFound());
    EXPECT_TRUE(Calls("PUT /connect").empty());
  }
  EXPECT_EQ(Calls("PUT /servers").size(), 3u);

  // A protocol the account offers, in any case, goes to the service as given.
  service.On("PUT /servers/*", 200, R"({"status":"Server connection entry created"})");
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"Germany", "OpenVPN256"})), "Success! Quellor Connected\n");
  EXPECT_EQ(Calls("PUT /servers").back(), "PUT /servers/Germany/OpenVPN256");
}

// Suggestions and failures hold the account's and the tunnel's words as
// inert text, like every other line.
TEST_F(CommandsTest, SuggestionsAndFailuresPrintOutsideWordsInert) {
  Locations(R"([{"Name":"Germany\u001b]0;x\u0007","Hostname":"de.example"}])");
  service.On("PUT /servers/*", 500,
             R"({"code":"server_lookup_failed","error":"Server not found in cached settings: x",)"
             R"("status":"Error looking up server"})");
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"Germ"})),
            "Error: no server named \"Germ\". Did you mean \"Germany\\x1B]0;x\\x07\"?\n");
  service.On("PUT /servers/*", 200, R"({"status":"Server connection entry created"})");
  service.On("PUT /connect", 500, R"({"status":"Error","reason":"no route\n\u001b[2J\u202eok"})");
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"de.example"})),
            "Error: could not connect to de.example over openvpn256: no route\\n\\x1B[2J\\u202Eok\n");
}

// --- current and default server and protocol -----------------------------

TEST_F(CommandsTest, DefaultProtocolFollowsThePreferenceList) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["pptp","openvpn160","openvpn256"])", "openvpn256\n"},
      {R"(["pptp","scintra","openvpn160"])", "openvpn160\n"},
      {R"(["pptp","l2tp"])", "l2tp\n"},
      {R"(["OpenVPN256","pptp"])", "pptp\n"},
      {R"([])", "Could not show protocol:  Protocol not found.\n"},
  };
  for (const auto& [offered, shown] : cases) {
    service.On("GET /settings/protocols", 200, offered);
    EXPECT_EQ(Run(&Handlers::procShowProtocol), shown) << offered;
  }
  Current("{}", "scintra");  // the service's own choice wins
  EXPECT_EQ(Run(&Handlers::procShowProtocol), "scintra\n");
}

TEST_F(CommandsTest, DefaultServerIsTheFirstOfLowestSignedRank) {
  const std::pair<std::string, std::string> cases[] = {
      {kLocations, "de.example   Germany\n"},
      {R"([{"Name":"A","Hostname":"a","Rank":0},{"Name":"B","Hostname":"b","Rank":-1}])",
       "b   B\n"},
      {R"([{"Name":"A","Hostname":"a","Rank":-128},{"Name":"B","Hostname":"b","Rank":127}])",
       "a   A\n"},
      {"null", "Could not show server:  The account has no server locations.\n"},
  };
  for (const auto& [locations, shown] : cases) {
    Locations(locations);
    EXPECT_EQ(Run(&Handlers::procShowServer), shown) << locations;
  }
  Locations(kLocations);
  // A current server without a host name does not count.
  Current(R"({"Name":"Austria","Hostname":""})", "");
  EXPECT_EQ(Run(&Handlers::procShowServer), "de.example   Germany\n");
  Current(R"({"Name":"Austria","Hostname":"at.example"})", "");
  EXPECT_EQ(Run(&Handlers::procShowServer), "at.example   Austria\n");
  service.On("GET /settings/server", 500, R"({"status":"Error looking up server"})");
  EXPECT_EQ(Run(&Handlers::procShowServer), "de.example   Germany\n");
}

// --- lists and selection -------------------------------------------------

TEST_F(CommandsTest, ListsShowHeadingsAndEntries) {
  EXPECT_EQ(Run(&Handlers::procListServers),
            "Quellor Servers\nat.example Austria\nfr.example France - Paris\nde.example Germany\n");
  EXPECT_EQ(Run(&Handlers::procListProtocols),
            "Quellor Protocols\npptp\nopenvpn160\nopenvpn256\nscintra\n");
  service.On("GET /settings/protocols", 401, R"({"status":"Not authorized"})");
  const std::string out = Run(&Handlers::procListProtocols);
  EXPECT_EQ(out.rfind("Could not list protocols:  ", 0), 0u) << out;
  EXPECT_FALSE(err.ok());
}

TEST_F(CommandsTest, SetServerByTextLooksUpHostNameThenNameInAccountOrder) {
  Current("{}", "openvpn160");
  struct Case {
    std::string locations, text, output, install;
  };
  const Case cases[] = {
      {kLocations, "Paris", "Success: France - Paris set as new default\n",
       "PUT /servers/France%20-%20Paris/openvpn160"},
      {kLocations, "at.example", "Success: Austria set as new default\n",
       "PUT /servers/Austria/openvpn160"},
      // A host name that an earlier location's name contains: the earlier one.
      {R"([{"Name":"old de.example","Hostname":"x"},{"Name":"Germany","Hostname":"de.example"}])",
       "de.example", "Success: old de.example set as new default\n",
       "PUT /servers/old%20de.example/openvpn160"},
      {R"([{"Name":"france - paris","Hostname":"x"}])", "Paris",
       "Could not set server:  Server not found.\n", ""},
      {kLocations, "Germany ", "Could not set server:  Server not found.\nDid you mean \"Germany\"?\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Locations(c.locations);
    const size_t puts = Calls("PUT").size();
    EXPECT_EQ(Run(&Handlers::procSetServer, FakeInvocation({c.text})), c.output);
    const auto after = Calls("PUT");
    if (c.install.empty()) {
      EXPECT_EQ(after.size(), puts);
      EXPECT_FALSE(err.ok());
    } else {
      EXPECT_EQ(after.back(), c.install);
    }
  }
}

TEST_F(CommandsTest, SetServerByNumber) {
  Current("{}", "pptp");
  const std::string list =
      "Quellor Servers\n"
      " 1: at.example Austria\n"
      " 2: fr.example France - Paris\n"
      " 3: de.example Germany\n"
      "Please enter the number of your selection:\n";
  const std::pair<std::string, std::string> cases[] = {
      {"2\n", "Success: France - Paris set as new default\n"},
      {"\n\n 3\n", "Success: Germany set as new default\n"},
      {"0\n", "Could not set server:  Number of selection is invalid.\n"},
      {"-1\n", "Could not set server:  Number of selection is invalid.\n"},
      {"4\n", "Could not set server:  Number of selection is invalid.\n"},
      {"two\n", "Could not set server:  the answer is not a number\n"},
      {"\x04", "Could not set server:  no number was entered\n"},
  };
  for (const auto& [typed, result] : cases) {
    SCOPED_TRACE(typed);
    Type(typed);
    EXPECT_EQ(Run(&Handlers::procSetServer), list + result);
  }
  EXPECT_EQ(Calls("PUT"), (std::vector<std::string>{"PUT /servers/France%20-%20Paris/pptp",
                                                    "PUT /servers/Germany/pptp"}));
}

TEST_F(CommandsTest, SetProtocolByTextAndByNumberKeepsTheCurrentServer) {
  Current(R"({"Name":"Austria","Hostname":"at.example"})", "openvpn160");
  EXPECT_EQ(Run(&Handlers::procSetProtocol, FakeInvocation({" pptp "})),
            "Success: pptp set as new default\n");
  EXPECT_EQ(Run(&Handlers::procSetProtocol, FakeInvocation({"OpenVPN256"})),
            "Could not set protocol:  Protocol not found.\nDid you mean \"openvpn256\"?\n");
  Type("\n3\n");
  EXPECT_EQ(Run(&Handlers::procSetProtocol),
            "Quellor Protocols\n 1: pptp\n 2: openvpn160\n 3: openvpn256\n 4: scintra\n"
            "Please enter the number of your selection:\n"
            "Success: openvpn256 set as new default\n");
  EXPECT_EQ(Calls("PUT"), (std::vector<std::string>{"PUT /servers/Austria/pptp",
                                                    "PUT /servers/Austria/openvpn256"}));
}

// A connection kept up stays on its server: one more line says when the
// new choice takes effect. Nothing is added when no connection is wanted,
// the choice is the kept one, or the state cannot be read.
TEST_F(CommandsTest, SetWhileConnectedSaysTheChoiceIsUsedFromTheNextConnect) {
  Current(R"({"Name":"Austria","Hostname":"at.example"})", "openvpn160");
  Locations(R"([{"Name":"Austria","Hostname":"at.example"},{"Name":"France - Paris","Hostname":"fr.example"}])");
  const std::string kept = R"("target":{"state":"connected","server":"Austria","hostname":"at.example","protocol":"openvpn160"})";
  struct Case {
    int status;
    std::string state;
    Proc proc;
    std::string text;
    std::string output;
  };
  const Case cases[] = {
      {200, R"({"state":"connected",)" + kept + "}", &Handlers::procSetServer, "Paris",
       "Success: France - Paris set as new default\n"
       "Connected to Austria now; France - Paris is used from the next connect\n"},
      {200, R"({"state":"reconnecting",)" + kept + "}", &Handlers::procSetProtocol, "pptp",
       "Success: pptp set as new default\nReconnecting to Austria now; pptp is used from the next connect\n"},
      {200, R"({"state":"connected",)" + kept + "}", &Handlers::procSetServer, "Austria",
       "Success: Austria set as new default\n"},
      {200, R"({"state":"connected","target":{"state":"disconnected"}})", &Handlers::procSetServer, "Paris",
       "Success: France - Paris set as new default\n"},
      {500, R"({"status":"Connection state unavailable"})", &Handlers::procSetServer, "Paris",
       "Success: France - Paris set as new default\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    service.On("GET /connect", c.status, c.state);
    EXPECT_EQ(Run(c.proc, FakeInvocation({c.text})), c.output);
  }
}

// The time the fixture's clock says, as the watch leads a change with it,
// and the indent of the lines under it.
std::string watchTime() {
  const std::time_t t = 1797430931;
  std::tm at{};
  localtime_r(&t, &at);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S ", &at);
  return text;
}
const std::string kUnder(9, ' ');

// status --watch prints each state as it comes; the service going away
// ends it with status 1 and one line.
TEST_F(CommandsTest, WatchPrintsEveryStateUntilTheServiceGoesAway) {
  const std::string up = R"({"state":"connected","server":"Austria","hostname":"at.example","protocol":"pptp"})";
  const std::string back = R"({"state":"reconnecting","server":"Austria","hostname":"at.example",)"
                           R"("protocol":"pptp","attempt":2,"failure":"no answer","killswitch":true,"blocking":true})";
  service.On("GET /connect/watch", 200, up + "\n" + back + "\n");
  using Opts = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(Run(&Handlers::procStatus, FakeInvocation({}, Opts{{"watch", "true"}})),
            watchTime() + "Connected to Austria (at.example) over pptp\n" + kUnder + "Kill switch: off\n" +
                watchTime() + "Reconnecting to Austria (at.example) over pptp\n" + kUnder +
                "Attempt 2, last failure: no answer\n" + kUnder +
                "Kill switch: on, blocking traffic outside the VPN\n"
                "Error: quellorservice ended the watch: the connection closed\n");
  EXPECT_TRUE(err.IsNoAnswer());
  const std::string json = Run(&Handlers::procStatus, FakeInvocation({}, Opts{{"watch", "true"}, {"json", "true"}}));
  EXPECT_EQ(json.substr(0, json.find('\n')).rfind(R"({"state":"connected","server":"Austria",)", 0), 0u) << json;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);

  service.On("GET /connect/watch", 401, R"({"status":"Not authorized"})");
  EXPECT_EQ(Run(&Handlers::procStatus, FakeInvocation({}, Opts{{"watch", "true"}})), "Error: Not authorized\n");
}

// One printer: a state reads the same in status and in each state of the
// watch (there under its time), DNS line included.
TEST_F(CommandsTest, StatusAndWatchPrintTheSameLines) {
  const std::string state = R"({"state":"connected","server":"Austria","hostname":"at.example",)"
                            R"("protocol":"pptp","dns":[],"killswitch":true,"blocking":true})";
  const std::string lines =
      "Connected to Austria (at.example) over pptp\n"
      "Kill switch: on, blocking traffic outside the VPN\n"
      "DNS: the VPN gave no name server; names will not resolve\n";
  service.On("GET /connect", 200, state);
  service.On("GET /connect/watch", 200, state + "\n" + state + "\n");
  using Opts = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(Run(&Handlers::procStatus, FakeInvocation()), lines);
  const std::string change = watchTime() + "Connected to Austria (at.example) over pptp\n" + kUnder +
                             "Kill switch: on, blocking traffic outside the VPN\n" + kUnder +
                             "DNS: the VPN gave no name server; names will not resolve\n";
  EXPECT_EQ(Run(&Handlers::procStatus, FakeInvocation({}, Opts{{"watch", "true"}})),
            change + change + "Error: quellorservice ended the watch: the connection closed\n");
}

TEST_F(CommandsTest, AutoConnectShowsAndSetsTheSetting) {
  service.On("GET /settings/autoconnect", 200, R"({"autoconnect":true})");
  service.On("PUT /settings/autoconnect/*", 200, R"({"status":"Auto-connect on"})");
  EXPECT_EQ(Run(&Handlers::procShowAutoConnect), "Auto-connect: on\n");
  EXPECT_EQ(Run(&Handlers::procShowAutoConnect, FakeInvocation({"maybe"})),
            "Error: unknown auto-connect setting \"maybe\"; use on, off or fastest\n");
  EXPECT_EQ(Run(&Handlers::procAutoConnectOff), "Auto-connect: off\n");
  EXPECT_EQ(Run(&Handlers::procAutoConnectFastest), "Auto-connect: on, to the fastest server\n");
  EXPECT_EQ(Calls("PUT"),
            (std::vector<std::string>{"PUT /settings/autoconnect/off", "PUT /settings/autoconnect/fastest"}));
  service.On("GET /settings/autoconnect", 200, R"({"autoconnect":true,"fastest":true})");
  EXPECT_EQ(Run(&Handlers::procShowAutoConnect), "Auto-connect: on, to the fastest server\n");

  service.On("GET /settings/autoconnect", 401, R"({"status":"Not authorized"})");
  service.On("PUT /settings/autoconnect/*", 500,
             R"({"error":"disk full","status":"Auto-connect setting could not be saved"})");
  EXPECT_EQ(Run(&Handlers::procShowAutoConnect),
            "Error: could not read the auto-connect setting: 401: Not authorized\n");
  EXPECT_EQ(Run(&Handlers::procAutoConnectOn),
            "Error: could not turn auto-connect on: Auto-connect setting could not be saved: disk full\n");
  EXPECT_FALSE(err.ok());
}

TEST_F(CommandsTest, RefusedStoreCallIsAFailure) {
  service.On("PUT /servers/*", 400, R"({"status":"Server connection entry creation failed"})");
  EXPECT_EQ(Run(&Handlers::procSetServer, FakeInvocation({"Germany"})),
            "Could not set server:  Server connection entry creation failed\n");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Run(&Handlers::procSetProtocol, FakeInvocation({"pptp"})),
            "Could not set protocol:  Server connection entry creation failed\n");
  EXPECT_FALSE(err.ok());
}

TEST_F(CommandsTest, SetProtocolPrintsWhyTheCurrentServerIsMissing) {
  Locations("null");
  EXPECT_EQ(Run(&Handlers::procSetProtocol, FakeInvocation({"pptp"})),
            "Could not set protocol:  The account has no server locations.\n");
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Calls("PUT").empty());
}

// --- logout, refresh, disconnect -----------------------------------------

TEST_F(CommandsTest, LogoutRefreshDisconnectPrintTheirResults) {
  service.On("DELETE /auth", 200, R"({"status":"Logout completed"})");
  service.On("GET /settings/refresh", 401, R"({"status":"Not authorized"})");
  service.On("DELETE /connect", 200, R"({"status":"Quellor Disconnected"})");
  struct Case {
    Proc proc;
    int port;
    std::string output;
    bool failed;
  };
  const int dead = DeadPort();
  const std::string unreachable =
      "Error: quellorservice is not running (no answer on 127.0.0.1:" + std::to_string(dead) + ")\n";
  const Case cases[] = {
      {&Handlers::procLogout, 0, "Logout result: Logout completed\n", false},
      {&Handlers::procLogout, dead, unreachable, true},
      {&Handlers::procRefresh, 0, "Refresh failed! 401: Not authorized\n", true},
      {&Handlers::procRefresh, dead, unreachable, true},
      {&Handlers::procDisconnect, 0, "Success! Quellor Disconnected\n", false},
      {&Handlers::procDisconnect, dead, unreachable, true},
      {&Handlers::procStatus, dead, unreachable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(Run(c.proc, {}, c.port), c.output);
    EXPECT_EQ(!err.ok(), c.failed);
  }
  // Nothing up is no failure; a refusal is, with the service's reason.
  service.On("DELETE /connect", 200, R"({"code":"not_connected","status":"Not connected"})");
  EXPECT_EQ(Run(&Handlers::procDisconnect), "Not connected\n");
  EXPECT_TRUE(err.ok());
  service.On("DELETE /connect", 400,
             R"({"reason":"'Quellor' is not an active connection.","status":"Server disconnect request failed"})");
  EXPECT_EQ(Run(&Handlers::procDisconnect),
            "Error: could not disconnect: 'Quellor' is not an active connection.\n");
  EXPECT_FALSE(err.ok());
}

// A caller the service refuses for who it is (403) learns so in one line,
// whichever request of the command met the refusal; the command asks
// nothing more and ends with status 1.
TEST_F(CommandsTest, ACallerTheServiceRefusesGetsOneLineAndStatusOne) {
  FakeService refusing;
  for (const char* key : {"GET *", "PUT *", "POST *", "DELETE *"}) {
    refusing.On(key, 403, R"({"status":"Permission denied"})");
  }
  const std::string line =
      "quellor: permission denied: only root and members of the group quellor may use quellorservice "
      "(add yourself with: sudo usermod -aG quellor $USER, then log in again)\n";
  const Proc procs[] = {&Handlers::procLogin,       &Handlers::procLogout,      &Handlers::procRefresh,
                        &Handlers::procConnect,     &Handlers::procDisconnect,  &Handlers::procStatus,
                        &Handlers::procShowServer,  &Handlers::procListServers, &Handlers::procSetServer,
                        &Handlers::procSetProtocol, &Handlers::procShowKillSwitch, &Handlers::procKillSwitchOff};
  for (const Proc proc : procs) {
    EXPECT_EQ(Run(proc, {}, refusing.port()), line);
    EXPECT_EQ(exitStatus, 1);
  }
  EXPECT_EQ(refusing.Requests().size(), std::size(procs));  // one each: the first refusal ends it
}

TEST(DescribeConnectionTest, OneLinePerState) {
  const std::time_t now = 1797418931;  // 2026-12-16T11:02:11Z
  setenv("TZ", "UTC", 1);
  tzset();
  localapi::ConnectionJson c;
  c.State = "connected";
  c.Server = "Amsterdam";
  c.Hostname = "nl-ams.vpn.quellor.example";
  c.Protocol = "openvpn160";
  c.Since = "2026-12-16T10:02:11Z";
  c.Interface = "tun0";
  c.Addresses = std::vector<std::string>{"10.8.0.6/24"};
  const std::string head = "Connected to Amsterdam (nl-ams.vpn.quellor.example) over openvpn160";
  EXPECT_EQ(DescribeConnection(c, now), head + " since 10:02:11, tunnel address 10.8.0.6");
  c.Since = "2026-12-15T10:02:11Z";  // another day: with the date
  c.Addresses->push_back("fd00::6/64");
  EXPECT_EQ(DescribeConnection(c, now),
            head + " since 2026-12-15 10:02:11, tunnel addresses 10.8.0.6, fd00::6");
  c.Since.clear();
  c.Addresses->clear();
  EXPECT_EQ(DescribeConnection(c, now), head);
  c.State = "reconnecting";
  EXPECT_EQ(DescribeConnection(c, now), "Reconnecting to Amsterdam (nl-ams.vpn.quellor.example) over openvpn160");
  c.State = "waiting for network";
  EXPECT_EQ(DescribeConnection(c, now),
            "Waiting for a network to reconnect to Amsterdam (nl-ams.vpn.quellor.example) over openvpn160");
  c.State = "connecting";
  c.Server.clear();
  EXPECT_EQ(DescribeConnection(c, now), "Connecting to nl-ams.vpn.quellor.example over openvpn160");
  c.State = "disconnecting";
  c.Hostname.clear();
  c.Protocol.clear();
  EXPECT_EQ(DescribeConnection(c, now), "Disconnecting from the VPN");
  c.State = "disconnected";
  EXPECT_EQ(DescribeConnection(c, now), "Disconnected");
}

TEST(DescribeHealthTest, WhileConnectedOnlyAndWhatIsKnown) {
  localapi::ConnectionJson c;
  c.State = localapi::kStateConnected;
  EXPECT_EQ(DescribeHealth(c), "");
  c.Health.LastHeard = 2;
  EXPECT_EQ(DescribeHealth(c), "Last heard from the server 2 s ago");
  c.Health.RoundTrip = 34;
  EXPECT_EQ(DescribeHealth(c), "Last heard from the server 2 s ago (34 ms)");
  c.State = localapi::kStateReconnecting;
  EXPECT_EQ(DescribeHealth(c), "");
  c.State = localapi::kStateFailed;
  c.Blocking = true;
  c.Failure = "x";
  EXPECT_EQ(DescribeAttempts(c, 0), "Failed: x; \"quellor disconnect\" lifts the block");
}

TEST(DescribeAttemptsTest, AttemptFailureAndNextTime) {
  const std::time_t now = 1797418931;  // 2026-12-16T11:02:11Z
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* state;
    std::int64_t attempt;
    const char* failure;
    const char* retry;
    const char* line;
  };
  const Case cases[] = {
      {"connected", 0, "", "", ""},
      {"disconnected", 0, "", "", ""},
      {"connecting", 1, "", "", "Attempt 1"},
      {"reconnecting", 3, "no answer from the server", "2026-12-16T11:02:15Z",
       "Attempt 3, last failure: no answer from the server, next attempt at 11:02:15"},
      // Dropped, not tried yet; and waiting for a network with no time set.
      {"reconnecting", 0, "the VPN connection ended", "", "Last failure: the VPN connection ended"},
      {"waiting for network", 2, "", "", "Attempt 2"},
      {"reconnecting", 0, "", "2026-12-17T00:00:01Z", "Next attempt at 2026-12-17 00:00:01"},
      // Connected again: an attempt number left over says nothing.
      {"connected", 4, "", "", ""},
      // Stopped on what no retry can mend: the reason and the way out.
      {"failed", 3, "the pptp plugin of NetworkManager is not installed", "",
       "Failed: the pptp plugin of NetworkManager is not installed; \"quellor disconnect\" stops trying"},
  };
  for (const Case& t : cases) {
    localapi::ConnectionJson c;
    c.State = t.state;
    c.Attempt = t.attempt;
    c.Failure = t.failure;
    c.Retry = t.retry;
    EXPECT_EQ(DescribeAttempts(c, now), t.line) << t.state << " " << t.attempt;
  }
}

TEST(DescribeKillSwitchTest, SettingAndWhetherItBlocks) {
  struct Case {
    bool on, blocking, wanted;
    const char* lan;
    const char* line;
    bool owned = false;
  };
  const Case cases[] = {
      {false, false, false, "block", "Kill switch: off"},
      {false, false, true, "allow", "Kill switch: off, LAN access allowed"},
      {true, false, false, "block", "Kill switch: on, not blocking (no connection wanted)"},
      // Wanted, but the table is gone or changed: never "no connection wanted".
      {true, false, true, "block", "Kill switch: on, not blocking (its rules are not in force)"},
      {true, true, true, "block", "Kill switch: on, blocking traffic outside the VPN"},
      {true, true, true, "allow", "Kill switch: on, blocking traffic outside the VPN, LAN access allowed"},
      {true, true, true, "allow",
       "Kill switch: on, blocking traffic outside the VPN (held by the kernel), LAN access allowed", true},
      {true, false, true, "block", "Kill switch: on, not blocking (its rules are not in force)", true},
      // Turned off while its rules could not be removed: they still block.
      {false, true, true, "block", "Kill switch: off, blocking traffic outside the VPN"},
  };
  for (const Case& c : cases) {
    localapi::ConnectionJson state;
    state.KillSwitch = c.on;
    state.Blocking = c.blocking;
    state.Wanted = c.wanted;
    state.Lan = c.lan;
    state.Firewall.Owned = c.owned;
    EXPECT_EQ(DescribeKillSwitch(state), c.line) << c.on << c.blocking << c.wanted << c.lan << c.owned;
  }
}

TEST(DescribeStatusTest, TheNextConnectAndAutoConnectHaveLinesOfTheirOwn) {
  localapi::ConnectionJson state;
  state.State = "connected";
  state.Server = "Amsterdam";
  state.Protocol = "openvpn160";
  state.Dns = std::vector<std::string>{"10.8.0.1"};
  state.Next = {"Frankfurt\u001b[2J", "openvpn256"};
  state.Autoconnect = true;
  const std::vector<std::string> lines = DescribeStatus(state, 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Next connect: Frankfurt\u001b[2J over openvpn256");  // escaped when printed
  EXPECT_EQ(lines[2], "Kill switch: off");
  EXPECT_EQ(lines[3], "Auto-connect: on");
  state.Next = {};
  state.Autoconnect = false;
  EXPECT_EQ(DescribeStatus(state, 0).size(), 2u);
}

// The watch's block for a change: the status's own lines under the time
// the change came.
TEST(DescribeStatusTest, AChangeIsTheStatusUnderItsTime) {
  localapi::ConnectionJson state;
  state.State = "connected";
  state.Server = "Amsterdam";
  state.Protocol = "openvpn160";
  state.Dns = std::vector<std::string>{"10.8.0.1"};
  std::tm noon{};
  noon.tm_year = 127;
  noon.tm_mon = 0;
  noon.tm_mday = 4;
  noon.tm_hour = 14;
  noon.tm_min = 2;
  noon.tm_sec = 11;
  noon.tm_isdst = -1;
  const std::time_t at = std::mktime(&noon);
  const std::vector<std::string> status = DescribeStatus(state, at);
  const std::vector<std::string> change = DescribeChange(state, at);
  ASSERT_EQ(change.size(), status.size());
  EXPECT_EQ(change[0], "14:02:11 " + status[0]);
  for (std::size_t i = 1; i < change.size(); ++i) EXPECT_EQ(change[i], "         " + status[i]);
}

TEST(ParseDurationTest, HoursMinutesSecondsFromOneMinuteToADay) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"90s", 90},      {"5m", 300},     {"1h30m", 5400}, {"1h", 3600},   {"24h", 86400},  {"1m", 60},
      {"2m30s", 150},   {"0h1m", 60},    {"59s", {}},     {"24h1s", {}},  {"", {}},        {"5", {}},
      {"m", {}},        {"5x", {}},      {"30m1h", {}},   {"5m5m", {}},   {"-5m", {}},     {"1h 30m", {}},
      {"99999999m", {}},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(ParseDuration(text), seconds) << text;
}

TEST(DescribePauseTest, SaysUntilWhenAndHowToResume) {
  localapi::ConnectionJson state;
  EXPECT_EQ(DescribePause(state, 0), "");
  std::tm at{};
  at.tm_year = 2027 - 1900;
  at.tm_mon = 0;
  at.tm_mday = 4;
  at.tm_hour = 14;
  at.tm_min = 5;
  const std::time_t until = std::mktime(&at);
  state.Paused.Until = localapi::FormatTime(until);
  EXPECT_EQ(DescribePause(state, until - 600),
            "Paused until 14:05; resumes by itself (\"quellor resume\" resumes now)");
}

TEST(DescribeLockdownTest, SaysWhatItBlocksWhileNotConnected) {
  struct Case {
    bool on;
    const char* state;
    bool blocking;
    const char* line;
  };
  const Case cases[] = {
      {false, "disconnected", false, ""},
      {true, "disconnected", true, "Lockdown: blocking everything outside the VPN (not connected)"},
      {true, "connecting", true, "Lockdown: blocking everything outside the VPN (not connected)"},
      {true, "disconnected", false, "Lockdown: on, not blocking (its rules are not in force)"},
      {true, "connected", true, "Lockdown: on"},
  };
  for (const Case& c : cases) {
    localapi::ConnectionJson state;
    state.Lockdown = c.on;
    state.State = c.state;
    state.Blocking = c.blocking;
    EXPECT_EQ(DescribeLockdown(state), c.line) << c.on << c.state << c.blocking;
  }
  // Its blocking is not the kill switch's, which is off.
  localapi::ConnectionJson state;
  state.Lockdown = true;
  state.Blocking = true;
  EXPECT_EQ(DescribeKillSwitch(state), "Kill switch: off");
}

TEST(DescribeDnsTest, OnlyAConnectedTunnelWithoutNameServersSaysSo) {
  localapi::ConnectionJson state;
  state.State = "connected";
  state.Dns.emplace();
  EXPECT_EQ(DescribeDns(state), "DNS: the VPN gave no name server; names will not resolve");
  state.Dns->push_back("10.8.0.1");
  EXPECT_EQ(DescribeDns(state), "");
  state.Dns->clear();
  state.State = "connecting";
  EXPECT_EQ(DescribeDns(state), "");
  state.State = "connected";
  state.Dns.reset();  // an older service that does not say
  EXPECT_EQ(DescribeDns(state), "");
}

TEST(DescribeDnsTest, TheUsersNameServersAreNamedWhileConnected) {
  localapi::ConnectionJson state;
  state.State = "connected";
  state.Dns = {"9.9.9.9", "149.112.112.112"};
  state.ChosenDns = {"9.9.9.9", "149.112.112.112"};
  EXPECT_EQ(DescribeDns(state), "DNS: 9.9.9.9, 149.112.112.112 (yours)");
  state.State = "disconnected";
  EXPECT_EQ(DescribeDns(state), "");
}

// Where NetworkManager does not feed the host's resolver, no name server of
// the tunnel's is promised, the user's included; the other resolvers say
// nothing of their own.
TEST(DescribeDnsTest, AResolverOutsideNetworkManagerIsSaidWhileConnected) {
  const std::string outside = "DNS: managed outside NetworkManager; queries may not use the VPN's name servers";
  struct Case {
    const char* state;
    const char* resolver;
    std::vector<std::string> chosen;
    std::string line;
  } cases[] = {
      {"connected", "outside", {}, outside},
      {"connected", "outside", {"9.9.9.9"}, outside},
      {"connected", "systemd-resolved", {}, ""},
      {"connected", "resolv.conf", {"9.9.9.9"}, "DNS: 9.9.9.9 (yours)"},
      {"connected", "", {}, ""},
      {"reconnecting", "outside", {}, ""},
      {"disconnected", "outside", {}, ""},
  };
  for (const Case& c : cases) {
    localapi::ConnectionJson state;
    state.State = c.state;
    state.Resolver = c.resolver;
    state.Dns = {"10.8.0.1"};
    state.ChosenDns = c.chosen;
    EXPECT_EQ(DescribeDns(state), c.line) << c.state << " " << c.resolver;
  }
}

// --- round trips ------------------------------------------------------------

// The service's measures of the three locations: Austria answered (pptp
// only), Paris did not 40 s ago, Germany is the fastest over openvpn160.
constexpr char kMeasures[] =
    R"([{"name":"Austria","hostname":"at.example","ip":"192.0.2.1","protocols":["pptp"],)"
    R"("measured":true,"answered":true,"ms":5,"at":1797430921},)"
    R"({"name":"France - Paris","hostname":"fr.example","ip":"192.0.2.2","protocols":["openvpn160","pptp"],)"
    R"("measured":true,"answered":false,"ms":0,"at":1797430891},)"
    R"({"name":"Germany","hostname":"de.example","ip":"192.0.2.3","protocols":["openvpn160"],)"
    R"("measured":true,"answered":true,"ms":12,"at":1797430931}])";

TEST_F(CommandsTest, ServerListWithLatencyAddsTheRoundTripAndSortsByIt) {
  service.On("GET /servers/latency", 200, kMeasures);
  using Opts = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Opts options;
    std::string out;
  } cases[] = {
      {{{"latency", "true"}},
       "Quellor Servers\nat.example Austria 5 ms\nfr.example France - Paris no answer\nde.example Germany 12 ms\n"},
      {{{"latency", "true"}, {"sort", "name"}},
       "Quellor Servers\nat.example Austria 5 ms\nfr.example France - Paris no answer\nde.example Germany 12 ms\n"},
      {{{"latency", "true"}, {"sort", "latency"}},
       "Quellor Servers\nat.example Austria 5 ms\nde.example Germany 12 ms\nfr.example France - Paris no answer\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(&Handlers::procListServers, FakeInvocation({}, c.options)), c.out);
  }
  // The same as objects, sorted too.
  const std::string json = Run(&Handlers::procListServers, FakeInvocation({}, {{"json", "true"}, {"sort", "latency"}}));
  std::vector<localapi::LatencyJson> read;
  ASSERT_TRUE(jsonform::Read(json, read).ok()) << json;
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].Name, "Germany");
  EXPECT_EQ(read[2].Answered, false);

  // Plain list: no measure asked for.
  const std::size_t asked = Calls("GET /servers/latency").size();
  (void)Run(&Handlers::procListServers);
  EXPECT_EQ(Calls("GET /servers/latency").size(), asked);

  // An unknown order asks the service nothing.
  EXPECT_EQ(Run(&Handlers::procListServers, FakeInvocation({}, {{"latency", "true"}, {"sort", "speed"}})),
            "Error: unknown sort \"speed\"; use name or latency\n");
  EXPECT_TRUE(err.IsInvalidInput());
  EXPECT_EQ(Calls("GET /servers/latency").size(), asked);
}

TEST_F(CommandsTest, ConnectFastestPicksTheLowestAnsweringServerOfTheProtocol) {
  service.On("GET /servers/latency/*", 200, kMeasures);
  Current("{}", "openvpn160");
  struct Case {
    std::vector<std::string> args;
    std::string latency, install, fastest;
  } cases[] = {
      {{}, "GET /servers/latency/openvpn160", "PUT /servers/de.example/openvpn160", "Germany (12 ms)"},
      {{"PPTP"}, "GET /servers/latency/pptp", "PUT /servers/at.example/pptp", "Austria (5 ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation(c.args, {{"fastest", "true"}})),
              "Fastest: " + c.fastest + "\nSuccess! Quellor Connected\n");
    const auto calls = service.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], c.latency);
    EXPECT_EQ(calls[calls.size() - 2], c.install);
    EXPECT_EQ(calls.back(), "PUT /connect");
  }
}

TEST_F(CommandsTest, ConnectFastestFailsAtOnceWhenNothingAnswersOrTheInputIsWrong) {
  service.On("GET /servers/latency/kept", 200, kMeasures);
  service.On("GET /servers/latency/*", 200, kMeasures);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> options;
    std::string out;
  } cases[] = {
      {{"openvpn256"}, {}, "Error: no server offering openvpn256 answered (every one is \"no answer\")\n"},
      {{"Germany"}, {}, "Error: --fastest picks the server itself: give no server name with it\n"},
      {{"pptp", "x"}, {}, "Error: --fastest picks the server itself: give no server name with it\n"},
      {{}, {{"servername", "Germany"}}, "Error: --fastest picks the server itself: give no server name with it\n"},
      {{"udp9"}, {}, "Error: no protocol named \"udp9\". See \"quellor protocol list\".\n"},
  };
  for (const Case& c : cases) {
    auto options = c.options;
    options["fastest"] = "true";
    EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation(c.args, options)), c.out);
    EXPECT_FALSE(err.ok());
  }
  EXPECT_TRUE(Calls("PUT").empty());
}

TEST_F(CommandsTest, SetOrConnectToAServerThatAnsweredNothingWarnsFirstAndGoesOn) {
  service.On("GET /servers/latency/kept", 200, kMeasures);
  EXPECT_EQ(Run(&Handlers::procSetServer, FakeInvocation({"France"})),
            "Warning: France - Paris (192.0.2.2) did not answer 40 s ago\nSuccess: France - Paris set as new default\n");
  EXPECT_EQ(Run(&Handlers::procConnect, FakeInvocation({"fr.example", "pptp"})),
            "Warning: France - Paris (192.0.2.2) did not answer 40 s ago\nSuccess! Quellor Connected\n");
  // Answered, or never measured: nothing to say.
  EXPECT_EQ(Run(&Handlers::procSetServer, FakeInvocation({"Germany"})), "Success: Germany set as new default\n");
  service.On("GET /servers/latency/kept", 200, "[]");
  EXPECT_EQ(Run(&Handlers::procSetServer, FakeInvocation({"France"})), "Success: France - Paris set as new default\n");
}

// Over SSH from the LAN with the LAN blocked: the service's word that it
// keeps the session open replaces the warning, which stays for a service
// that finds no session or knows no such question.
TEST_F(CommandsTest, AnSshSessionTheServiceKeepsOpenIsToldAndOnlyAnotherOneIsWarned) {
  sshConnection = "192.168.1.20 52144 192.168.1.5 22";
  const std::string warning =
      "Warning: the kill switch blocks the LAN, so this SSH session from 192.168.1.20 will be cut; to keep it, "
      "run \"quellor killswitch lan allow\" first\n";
  const std::string kept = "Your SSH session from 192.168.1.20 stays open; other LAN traffic is blocked\n";
  service.On("GET /settings/killswitch", 200, R"({"killswitch":true,"blocking":false,"lan":"block"})");
  service.On("GET /settings/killswitch/lockdown", 200, R"({"lockdown":false,"blocking":false})");
  const FakeReply found{200, R"({"sshSession":"192.168.1.20"})"};
  const FakeReply none{200, R"({"sshSession":""})"};
  const FakeReply older{404, "404 page not found"};
  const FakeReply keptOn{200, R"({"status":"Kill switch on","sshSession":"192.168.1.20"})"};
  const FakeReply plainOn{200, R"({"status":"Kill switch on"})"};
  struct Case {
    const char* name;
    FakeReply preflight;
    FakeReply answer;  // to PUT /settings/killswitch/on and .../lockdown/on
    std::string killSwitchOn;
    std::string lockdownOn;
    std::string connectHead;  // what connect prints before "Success!"
  } cases[] = {
      {"kept open", found, keptOn, "Kill switch: on\n" + kept, "Lockdown: on\n" + kept, kept},
      {"no session the service can name", none, plainOn, warning + "Kill switch: on\n", warning + "Lockdown: on\n",
       warning},
      {"a service that knows no such question", older, plainOn, warning + "Kill switch: on\n",
       warning + "Lockdown: on\n", warning},
  };
  Current(R"({"Name":"Germany","Hostname":"de.example"})", "pptp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.On("GET /settings/killswitch/sshsession", c.preflight);
    service.On("PUT /settings/killswitch/on", c.answer);
    service.On("PUT /settings/killswitch/lockdown/on", c.answer);
    EXPECT_EQ(Run(&Handlers::procKillSwitchOn), c.killSwitchOn);
    EXPECT_EQ(Run(&Handlers::procLockdownOn), c.lockdownOn);
    const std::string connected = Run(&Handlers::procConnect);
    EXPECT_EQ(connected.substr(0, c.connectHead.size()), c.connectHead) << connected;
    EXPECT_NE(connected.find("Success!"), std::string::npos) << connected;
  }
  // Not over SSH: the service is not asked.
  sshConnection.clear();
  const std::size_t asked = Calls("GET /settings/killswitch/sshsession").size();
  EXPECT_EQ(Run(&Handlers::procKillSwitchOn), "Kill switch: on\n");
  EXPECT_EQ(Calls("GET /settings/killswitch/sshsession").size(), asked);
}

// A LAN numbered outside the private ranges is the LAN too, as the
// host's attached subnets say.
TEST(SshCutWarningTest, OnlyASessionFromTheLan) {
  const std::vector<hostnet::Prefix> lan = hostnet::Lan({hostnet::Prefix::Parse("203.0.113.0/24").value});
  struct Case {
    const char* sshConnection;
    const char* from;  // empty: no warning
  } cases[] = {
      {"192.168.1.20 52144 192.168.1.5 22", "192.168.1.20"},
      {"203.0.113.9 52144 203.0.113.5 22", "203.0.113.9"},
      {"fe80::1 52144 fe80::2 22", "fe80::1"},
      {"198.51.100.7 52144 203.0.113.5 22", ""},  // from outside: the tunnel's rules do not cut it
      {"", ""},
      {"garbage", ""},
  };
  for (const Case& c : cases) {
    const std::string expected =
        *c.from ? std::string("Warning: the kill switch blocks the LAN, so this SSH session from ") + c.from +
                      " will be cut; to keep it, run \"quellor killswitch lan allow\" first"
                : "";
    EXPECT_EQ(SshCutWarning(c.sshConnection, lan), expected) << c.sshConnection;
  }
}

}  // namespace
}  // namespace quellor::commands
