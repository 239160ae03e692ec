#include <arpa/inet.h>

#include <filesystem>
#include <future>
#include <regex>

#include "common/file.h"
#include "serviceclient/serviceclient.h"
#include "service_fixture.h"

namespace quellor::service {
namespace {

using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

// The account as the account API describes it: two locations, protocols in
// mixed case.
const char* const kAccount =
    R"({"Confirmed":true,"UserId":"u-1","Vpn":{"AccountLevel":"pro","Locations":[)"
    R"({"CountryCode":"NL","Hostname":"ams.quellor.example","IP":"203.0.113.7","Latitude":52.5,)"
    R"("Longitude":4.75,"Name":"Amsterdam","Protocols":["pptp"],"Rank":1,"Region":"Europe"},)"
    R"({"CountryCode":"US","Hostname":"nyc.quellor.example","IP":"198.51.100.9","Latitude":40.5,)"
    R"("Longitude":-74,"Name":"New York","Protocols":null,"Rank":2,"Region":"America"}],)"
    R"("Protocols":["PPTP","OpenVPN-256"]}})";

// Has to match the first location in kAccount field for field, since answers are compared as text.
// The coordinates are exact in binary (52.5 and 4.75), so a pass through floating point prints the
// same digits again.
const char* const kAmsterdam =
    R"({"CountryCode":"NL","Hostname":"ams.quellor.example","IP":"203.0.113.7","Latitude":52.5,)"
    R"("Longitude":4.75,"Name":"Amsterdam","Protocols":["pptp"],"Rank":1,"Region":"Europe"})";

// The null protocol list is deliberate input: a list that was never set must come back as null,
// not as an empty list.
const char* const kNewYork =
    R"({"CountryCode":"US","Hostname":"nyc.quellor.example","IP":"198.51.100.9","Latitude":40.5,)"
    R"("Longitude":-74,"Name":"New York","Protocols":null,"Rank":2,"Region":"America"})";

// The account above as GET /settings answers it: every field, in order.
const std::string kAccountSettings =
    R"({"Confirmed":true,"Faq":"","Realm":0,"Registry":{"ControlPanel":"","ControlPanelAuth":"",)"
    R"("ControlPanelForgotPassword":"","ControlPanelStorageRefer":"","ControlPanelVpnManage":"",)"
    R"("ControlPanelVpnRefer":"","StorageCheckUpdate":"","StorageDavUrl":"","StorageDesktopFeedback":"",)"
    R"("StorageFeedback":"","StorageFreeSignupApi":"","StorageSettings":"","StorageUpgrade":"",)"
    R"("StorageWebApp":"","Support":"","SupportEmail":""},"Storage":"","UserEmail":"","UserId":"u-1",)"
    R"("Vpn":{"AccountLevel":"pro","Locations":[)" +
    std::string(kAmsterdam) + "," + kNewYork +
    R"(],"OptVpnFW":{"Available":false,"Enabled":false},"Protocols":["PPTP","OpenVPN-256"]}})";

// The answer when no server is selected: a complete object with zero values and a null protocol
// list, so a client finds the same fields as for a real server.
const char* const kEmptyServer =
    R"({"CountryCode":"","Hostname":"","IP":"","Latitude":0,"Longitude":0,"Name":"","Protocols":null,"Rank":0,"Region":""})";

class EndpointsTest : public ServiceFixture {
 protected:
  // nft loading the table of ours.
  std::vector<std::string> load() const { return {"nft", "-f", dir_ + "/killswitch.nft.new"}; }

  accountsettings::Settings account() {
    accountsettings::Settings s;
    EXPECT_TRUE(jsonform::Read(kAccount, s).ok());
    return s;
  }

  // Properties of a logged-in user with the account above and a selection.
  properties::ServiceProperties loggedIn(const std::string& host = "ams.quellor.example",
                                            const std::string& protocol = "openvpn256") {
    properties::ServiceProperties p = properties::NewServiceProperties();
    p.Username = "ann";
    p.Password = "pw-ann";
    p.ServerHostname = host;
    p.Protocol = protocol;
    p.UserSettings = account();
    return p;
  }

  void startWith(const properties::ServiceProperties& p) {
    ASSERT_TRUE(p.Save(propertiesPath_).ok());
    start();
  }

  properties::ServiceProperties saved() {
    properties::ServiceProperties p;
    EXPECT_TRUE(p.Load(propertiesPath_).ok());
    return p;
  }

  // Compares the body byte for byte, so field order, spacing and escapes belong to the
  // expectation.
  void expectAnswer(const quellor::testing::HttpAnswer& a, int status, const std::string& body) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, body);
  }

  // Gives an empty string when the profile cannot be opened, so a comparison with the expected
  // text then fails without a separate check.
  std::string profile() {
    std::ifstream in(dir_ + "/connections/Quellor");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Login ---------------------------------------------------------------------

TEST_F(EndpointsTest, LoginBodiesThatDoNotDecodeAre400AndChangeNothing) {
  // The account API would accept ann, so a body wrongly let through would show up as a request to
  // it and a saved properties file.
  accountApi_->Answer("ann", 200, kAccount);
  start();
  // Valid JSON with both credentials, but the padding alone is kMaxLoginBody characters and the
  // rest comes on top. Size is thus the one reason to refuse it.
  const std::string big = R"({"username":"ann","password":"pw","pad":")" + std::string(kMaxLoginBody, 'x') + "\"}";
  for (const std::string& body :
       {std::string(""), std::string("not json"), std::string("[]"), std::string("null"),
        std::string(R"({"username":"ann"})"), std::string(R"({"username":"ann","password":""})"),
        std::string(R"({"username":"","password":"pw"})"),
        std::string(R"({"username":1,"password":"pw"})"), big}) {
    auto a = call("POST", "/auth", body);
    EXPECT_EQ(a.status, 400) << body.substr(0, 60);
    EXPECT_EQ(a.body, "");
  }
  // Both must hold after the whole loop: the bodies are turned down before the account API is
  // asked and before anything is written.
  EXPECT_TRUE(accountApi_->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(propertiesPath_));
}

TEST_F(EndpointsTest, LoginStoresCredentialsAsSentAndTheFetchedSettings) {
  accountApi_->Answer("ann", 200, kAccount);
  properties::ServiceProperties before = properties::NewServiceProperties();
  before.ServerHostname = "ams.quellor.example";
  before.Protocol = "pptp";
  startWith(before);

  // Keys in capitals, blanks around the user name.
  expectAnswer(call("POST", "/auth", R"({"USERNAME":" ann ","PassWord":"pw-ann","extra":1})"), 200,
               R"({"status":"Authorized"})");

  properties::ServiceProperties want = before;
  want.Username = " ann ";
  want.Password = "pw-ann";
  want.UserSettings = account();
  EXPECT_EQ(saved(), want);

  auto requests = accountApi_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["x-tk-product"], "Quellor");
  EXPECT_EQ(requests[0]["x-tk-product-version"], "1.8");
  EXPECT_EQ(requests[0]["x-tk-platform"], "linux");
  EXPECT_EQ(requests[0]["x-tk-platform-version"], "Debian - 12");
  EXPECT_EQ(requests[0]["password"], "pw-ann");
}

TEST_F(EndpointsTest, RefusedLoginLogsOutButKeepsSettingsAndSelection) {
  startWith(loggedIn());
  expectAnswer(call("POST", "/auth", R"({"username":"bob","password":"wrong"})"), 401,
               R"({"status":"Not authorized"})");
  properties::ServiceProperties want = loggedIn();
  want.Username.clear();
  want.Password.clear();
  EXPECT_EQ(saved(), want);
  EXPECT_EQ(call("GET", "/auth").status, 401);
}

TEST_F(EndpointsTest, LoginWithoutAnAnswerFromTheAccountApiKeepsWhoeverIsLoggedIn) {
  startWith(loggedIn());
  // Kept as raw text, so even a rewrite with a different layout would be noticed. The client sees
  // the same 401 as for a refusal; the difference is in the state, since here ann is still logged
  // in afterwards.
  const std::string before = readProperties();
  accountApi_->Stop();
  expectAnswer(call("POST", "/auth", R"({"username":"bob","password":"pw"})"), 401,
               R"({"status":"Not authorized"})");
  EXPECT_EQ(readProperties(), before);
  EXPECT_EQ(call("GET", "/auth").status, 200);
}

// Logout --------------------------------------------------------------------

TEST_F(EndpointsTest, LogoutTakesTheConnectionDownAndForgetsTheAccountTwice) {
  startWith(loggedIn("ams.quellor.example", "scintra"));
  expectAnswer(call("DELETE", "/auth"), 200, R"({"status":"Logout completed"})");
  EXPECT_EQ(runner_.Calls(), (Calls{{"nmcli", "connection", "down", "id", "Quellor"},
                                    {"ip", "route", "del", "203.0.113.7/32"}}));
  properties::ServiceProperties want = properties::NewServiceProperties();
  want.UserSettings = account();
  EXPECT_EQ(saved(), want);

  runner_.Clear();
  expectAnswer(call("DELETE", "/auth"), 200, R"({"status":"Logout completed"})");
  EXPECT_EQ(runner_.Calls(), (Calls{{"nmcli", "connection", "down", "id", "Quellor"}}));
}

TEST_F(EndpointsTest, LogoutWithAVanishedServerIs500ButStillForgets) {
  startWith(loggedIn("gone.quellor.example"));
  expectAnswer(call("DELETE", "/auth"), 500,
               R"({"code":"server_lookup_failed","error":"Server not found in cached settings: gone.quellor.example",)"
               R"("status":"Error looking up server"})");
  EXPECT_TRUE(runner_.Calls().empty());
  properties::ServiceProperties want = properties::NewServiceProperties();
  want.UserSettings = account();
  EXPECT_EQ(saved(), want);
}

// Login test of the other routes -------------------------------------------

TEST_F(EndpointsTest, RoutesThatNeedALoginRefuseABlankUser) {
  properties::ServiceProperties p = loggedIn();
  p.Username = " \t";
  startWith(p);
  const std::string before = readProperties();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/servers"}, {"GET", "/servers/names"}, {"GET", "/servers/Amsterdam"}, {"PUT", "/servers/Amsterdam"},
           {"PUT", "/servers/Amsterdam/pptp"}, {"PUT", "/connect"},
           {"GET", "/settings"}, {"GET", "/settings/refresh"}, {"GET", "/settings/server"},
           {"GET", "/settings/servers"}, {"GET", "/settings/protocol"},
           {"GET", "/settings/protocols"}, {"GET", "/settings/preferredprotocol"}}) {
    auto a = call(method, path);
    EXPECT_EQ(a.status, 401) << method << " " << path;
    EXPECT_EQ(a.body, R"({"status":"Not authorized"})") << method << " " << path;
  }
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_TRUE(accountApi_->Requests().empty());
  EXPECT_EQ(readProperties(), before);
}

TEST_F(EndpointsTest, DisconnectAndStateNeedNoLogin) {
  properties::ServiceProperties p = loggedIn("ams.quellor.example", "scintra");
  p.Username.clear();
  startWith(p);
  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");
  EXPECT_EQ(runner_.Calls(), (Calls{{"nmcli", "connection", "down", "id", "Quellor"},
                                    {"ip", "route", "del", "203.0.113.7/32"},
                                    {"end relay"}}));
  expectAnswer(call("GET", "/connect"), 200,
               R"({"state":"disconnected","server":"","hostname":"","protocol":"","since":"",)"
               R"("interface":"","addresses":[],"dns":[],"killswitch":false,"blocking":false,"lan":"block","wanted":false,)"
      R"("target":{"state":"disconnected","server":"","hostname":"","protocol":""},"attempt":0,"failure":"","failureDetail":"","retry":"","firewall":{"owned":false,"persistent":false,"backstop":false},"health":{"lastHeard":-1,"roundTrip":-1},"autoconnect":false,"next":{"server":"","protocol":""},"lockdown":false,"paused":{"until":""},"chosendns":[],"resolver":""})");
}

// Servers and settings ---------------------------------------------------------

TEST_F(EndpointsTest, ServerListsAndLookUps) {
  startWith(loggedIn());
  auto list = call("GET", "/servers");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, jsonform::Write(account().Vpn.Locations));
  EXPECT_EQ(list.body, std::string("[") + kAmsterdam + "," + kNewYork + "]");
  EXPECT_EQ(call("GET", "/settings/servers").body, list.body);
  // The names alone, by name; the literal path wins over a server's name.
  expectAnswer(call("GET", "/servers/names"), 200,
               R"({"names":["Amsterdam","New York"],"hostnames":["ams.quellor.example","nyc.quellor.example"]})");

  expectAnswer(call("GET", "/servers/amster"), 200, kAmsterdam);
  expectAnswer(call("GET", "/servers/ams.quellor.example"), 200, kAmsterdam);
  EXPECT_EQ(call("GET", "/servers/new%20york").status, 200);
  expectAnswer(call("GET", "/servers/Atlantis%20City"), 404,
               R"({"status":"Server Atlantis City not found"})");
}

TEST_F(EndpointsTest, AccountWithoutLocationsListsNull) {
  properties::ServiceProperties p = loggedIn("");
  p.UserSettings = {};
  startWith(p);
  expectAnswer(call("GET", "/servers"), 200, "null");
  expectAnswer(call("GET", "/servers/names"), 200, R"({"names":[],"hostnames":[]})");
  expectAnswer(call("GET", "/settings/protocols"), 200, "null");
  expectAnswer(call("GET", "/settings/preferredprotocol"), 200, "\"pptp\"");
}

TEST_F(EndpointsTest, SettingsAndSelectionQueries) {
  // Logged in with neither server nor protocol selected. The protocol query then answers a list
  // holding one empty string, not an empty list. The account's "PPTP" and "OpenVPN-256" come out
  // as pptp and openvpn256, with scintra added at the end.
  startWith(loggedIn("", ""));
  expectAnswer(call("GET", "/settings"), 200, jsonform::Write(account()));
  expectAnswer(call("GET", "/settings"), 200, kAccountSettings);
  expectAnswer(call("GET", "/settings/server"), 200, kEmptyServer);
  expectAnswer(call("GET", "/settings/protocol"), 200, R"([""])");
  expectAnswer(call("GET", "/settings/protocols"), 200, R"(["pptp","openvpn256","scintra"])");
  expectAnswer(call("GET", "/settings/preferredprotocol"), 200, R"("openvpn256")");

  ASSERT_EQ(call("PUT", "/servers/Amsterdam/pptp").status, 200);
  expectAnswer(call("GET", "/settings/server"), 200, kAmsterdam);
  expectAnswer(call("GET", "/settings/protocol"), 200, R"(["pptp"])");
}

// The settings and location answers follow every change of the account
// settings, and only those: loaded, refreshed, refused after a refused
// login, replaced by a login, kept when the account API does not answer.
TEST_F(EndpointsTest, SettingsAnswersFollowEveryChangeOfTheSettings) {
  startWith(loggedIn());
  auto expectSettings = [&](const accountsettings::Settings& want) {
    expectAnswer(call("GET", "/settings"), 200, jsonform::Write(want));
    const std::string locations = jsonform::Write(want.Vpn.Locations);
    expectAnswer(call("GET", "/servers"), 200, locations);
    expectAnswer(call("GET", "/settings/servers"), 200, locations);
    std::string names = R"({"names":[)", hostnames;
    for (const auto& l : want.Vpn.Locations.value_or(std::vector<accountsettings::QuellorServer>{})) {
      names += (hostnames.empty() ? "\"" : ",\"") + l.Name + "\"";
      hostnames += (hostnames.empty() ? "\"" : ",\"") + l.Hostname + "\"";
    }
    expectAnswer(call("GET", "/servers/names"), 200, names + R"(],"hostnames":[)" + hostnames + "]}");
  };
  {
    SCOPED_TRACE("loaded");
    expectSettings(account());
  }

  accountsettings::Settings refreshed = account();
  refreshed.UserId = "u-2";
  refreshed.Vpn.Locations->pop_back();
  accountApi_->Answer("ann", 200, jsonform::Write(refreshed));
  ASSERT_EQ(call("GET", "/settings/refresh").status, 200);
  {
    SCOPED_TRACE("refreshed");
    expectSettings(refreshed);
  }

  ASSERT_EQ(call("POST", "/auth", R"({"username":"eve","password":"wrong"})").status, 401);
  for (const char* path : {"/settings", "/servers", "/settings/servers", "/servers/names"}) {
    expectAnswer(call("GET", path), 401, R"({"status":"Not authorized"})");
  }

  accountsettings::Settings bobs;
  bobs.UserId = "u-3";
  accountApi_->Answer("bob", 200, jsonform::Write(bobs));
  ASSERT_EQ(call("POST", "/auth", R"({"username":"bob","password":"pw-bob"})").status, 200);
  {
    SCOPED_TRACE("another login");
    expectSettings(bobs);
  }

  accountApi_->Stop();
  ASSERT_EQ(call("GET", "/settings/refresh").status, 503);
  ASSERT_EQ(call("POST", "/auth", R"({"username":"ann","password":"pw-ann"})").status, 401);
  {
    SCOPED_TRACE("no answer from the account API");
    expectSettings(bobs);
  }
}

TEST_F(EndpointsTest, SelectedServerMissingFromTheSettings) {
  startWith(loggedIn("gone.quellor.example"));
  const std::string err =
      R"({"code":"server_lookup_failed","error":"Server not found in cached settings: gone.quellor.example",)"
      R"("status":"Error looking up server"})";
  expectAnswer(call("GET", "/settings/server"), 500, err);
  expectAnswer(call("PUT", "/connect"), 500, err);
  EXPECT_TRUE(runner_.Calls().empty());
  // Taking the connection down needs no server.
  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");
  EXPECT_EQ(runner_.Calls(), (Calls{{"nmcli", "connection", "down", "id", "Quellor"}}));
}

TEST_F(EndpointsTest, SelectionStoresTheProtocolInLowerCaseAndWritesTheProfile) {
  startWith(loggedIn("", ""));
  struct Case {
    const char* path;
    const char* stored;
    const char* profile;
  };
  for (const Case& c : {
           Case{"/servers/Amsterdam/OpenVPN256", "openvpn256",
                "openvpn256 Quellor ann pw-ann 203.0.113.7:443\n"},
           Case{"/servers/Amsterdam", "openvpn256", "openvpn256 Quellor ann pw-ann 203.0.113.7:443\n"},
           Case{"/servers/new%20york/SCINTRA", "scintra", "scintra Quellor ann pw-ann 127.0.0.1:44194\n"},
           Case{"/servers/Amsterdam/foo", "foo", "pptp Quellor ann pw-ann 203.0.113.7:0\n"},
       }) {
    runner_.Clear();
    expectAnswer(call("PUT", c.path), 200, R"({"status":"Server connection entry created"})");
    properties::ServiceProperties p = saved();
    EXPECT_EQ(p.Protocol, c.stored) << c.path;
    EXPECT_EQ(profile(), c.profile) << c.path;
    EXPECT_EQ(runner_.Calls(), (Calls{{"nmcli", "connection", "load", dir_ + "/connections/Quellor"}}));
  }
  EXPECT_EQ(saved().ServerHostname, "ams.quellor.example");
}

TEST_F(EndpointsTest, SelectionFailures) {
  startWith(loggedIn());
  const std::string before = readProperties();
  expectAnswer(call("PUT", "/servers/Atlantis/pptp"), 500,
               R"({"code":"server_lookup_failed","error":"Server not found in cached settings: Atlantis",)"
               R"("status":"Error looking up server"})");
  EXPECT_EQ(readProperties(), before);

  // A profile that cannot be written stores no selection.
  std::filesystem::remove_all(dir_ + "/connections");
  expectAnswer(call("PUT", "/servers/New%20York/pptp"), 400,
               R"({"status":"Server connection entry creation failed"})");
  EXPECT_EQ(readProperties(), before);
  EXPECT_EQ(call("GET", "/settings/protocol").body, R"(["openvpn256"])");
  EXPECT_NE(log_.str().find("Profile not written: open "), std::string::npos);

  std::filesystem::create_directories(dir_ + "/connections");
  std::filesystem::remove(dir_ + "/templates/openvpn.tmpl");
  auto fault = call("PUT", "/servers/Amsterdam/openvpn160");
  expectAnswer(fault, 500, "");
  EXPECT_EQ(readProperties(), before);
  EXPECT_NE(faults_.str().find("openvpn.tmpl"), std::string::npos);
  EXPECT_EQ(call("GET", "/auth").status, 200);
}

// A change that cannot be saved is answered 500 and not made: the service
// goes on with what the file holds.
TEST_F(EndpointsTest, ChangesThatCannotBeSavedAreNotMade) {
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/auth", R"({"username":"bob","password":"pw-bob"})"},
      {"POST", "/auth", R"({"username":"mallory","password":"wrong"})"},
      {"DELETE", "/auth", ""},
      {"PUT", "/servers/New%20York/pptp", ""},
      {"GET", "/settings/refresh", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Runs the fixture's own steps by hand to give each case a new service and files, since the
    // case before left a directory where the properties file belongs.
    TearDown();
    SetUp();
    runner_.Clear();
    const std::string error = "rename " + propertiesPath_ + ": is a directory";
    // Bob's login would succeed and mallory's, with no answer set up, would be refused. Both need
    // a save, the second because a refusal logs ann out, so both must fail alike.
    accountApi_->Answer("bob", 200, kAccount);
    accountApi_->Answer("ann", 200, R"({"UserId":"refreshed"})");
    startWith(loggedIn());
    std::ofstream(dir_ + "/connections/Quellor") << "old profile";
    // A directory in the file's place makes every save fail at its rename.
    std::filesystem::remove(propertiesPath_);
    // The entry inside keeps the directory from being empty, so it cannot simply be removed or
    // replaced on the way to a successful save.
    std::filesystem::create_directories(propertiesPath_ + "/keep");

    expectAnswer(call(c.method, c.path, c.body), 500,
                 R"({"error":")" + error + R"(","status":"Could not save settings"})");
    EXPECT_NE(log_.str().find("Could not save settings: " + error), std::string::npos);
    // Asks the running service rather than the file: user, server, protocol and settings must be
    // the old ones in memory too, or the service would differ from the file until its next start.
    EXPECT_EQ(call("GET", "/auth").status, 200);
    EXPECT_EQ(call("GET", "/settings/server").body, kAmsterdam);
    EXPECT_EQ(call("GET", "/settings/protocol").body, R"(["openvpn256"])");
    EXPECT_EQ(call("GET", "/settings").body, kAccountSettings);
    EXPECT_EQ(profile(), "old profile");
    // Still logged in as the file says: the connection was not touched.
    EXPECT_TRUE(runner_.Calls().empty());
    EXPECT_EQ(std::filesystem::directory_iterator(dir_ + "/connections")->path().filename(), "Quellor");
  }
}

// A 200 whose body is no account settings object keeps everything as it
// was, the user logged in.
TEST_F(EndpointsTest, UnreadableSettingsAnswerIs502AndChangesNothing) {
  startWith(loggedIn());
  const std::string before = readProperties();
  // The last body is an object that is never closed. Valid JSON of another kind and text that is
  // no JSON at all are treated alike: 502, with nothing taken from the part that could be read.
  for (const char* body : {"[]", "null", R"("x")", "1", "not json", R"({"UserId":"u-2")"}) {
    SCOPED_TRACE(body);
    accountApi_->Answer("ann", 200, body);
    accountApi_->Answer("bob", 200, body);
    for (const auto& [method, path, request] :
         {std::tuple{"GET", "/settings/refresh", ""},
          std::tuple{"POST", "/auth", R"({"username":"bob","password":"pw-bob"})"}}) {
      // Refresh and login take the same way out here. For the login this means that bob is not
      // logged in and ann is not logged out, unlike after a refusal.
      expectAnswer(call(method, path, request), 502, R"({"status":"Account service answer unreadable"})");
      EXPECT_EQ(readProperties(), before);
      EXPECT_EQ(call("GET", "/settings").body, kAccountSettings);
      EXPECT_EQ(call("GET", "/auth").status, 200);
    }
  }
}

// A settings object with an odd field is read by the rules: that field
// stays empty, everything else is taken, the login and the refresh go on
// as for a clean answer, and only the log tells.
TEST_F(EndpointsTest, SettingsAnswerWithAnOddFieldIsReadByTheRules) {
  struct Case {
    std::string name, from, to, logged;
    void (*expect)(accountsettings::QuellorServer&);
  } cases[] = {
      {"rank out of range", R"("Rank":1,)", R"("Rank":300,)", "JSON number out of range for Rank (int8)",
       [](accountsettings::QuellorServer& s) { s.Rank = 0; }},
      {"latitude beyond float", R"("Latitude":52.5,)", R"("Latitude":1e39,)",
       "JSON number out of range for Latitude (float32)", [](accountsettings::QuellorServer& s) { s.Latitude = 0; }},
      {"string for a number", R"("Rank":1,)", R"("Rank":"1",)", "JSON string cannot fill Rank (int8)",
       [](accountsettings::QuellorServer& s) { s.Rank = 0; }},
      {"object for a list", R"("Protocols":["pptp"])", R"("Protocols":{"0":"pptp"})",
       "JSON object cannot fill Protocols (list)", [](accountsettings::QuellorServer& s) { s.Protocols.reset(); }},
      {"odd unknown member", R"("Rank":1,)", R"("Rank":1,"Extra":{"Rank":"x","Name":[7]},)", "",
       [](accountsettings::QuellorServer&) {}},
  };
  startWith(loggedIn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = kAccount;
    body.replace(body.find(c.from), c.from.size(), c.to);
    accountsettings::Settings want = account();
    c.expect(want.Vpn.Locations->at(0));
    for (const auto& [user, method, path, request] :
         {std::tuple{"ann", "GET", "/settings/refresh", ""},
          std::tuple{"bob", "POST", "/auth", R"({"username":"bob","password":"pw-bob"})"}}) {
      ASSERT_TRUE(loggedIn().Save(propertiesPath_).ok());
      service_->LoadProperties();
      log_.str("");
      accountApi_->Answer(user, 200, body);
      const auto a = call(method, path, request);
      EXPECT_EQ(a.status, 200) << path << ": " << a.body;
      EXPECT_EQ(call("GET", "/servers").body, jsonform::Write(want.Vpn.Locations));
      properties::ServiceProperties stored = loggedIn();
      stored.Username = user;
      stored.Password = user == std::string("ann") ? "pw-ann" : "pw-bob";
      stored.UserSettings = want;
      EXPECT_EQ(readProperties(), jsonform::Write(stored, jsonform::Layout::Indented));
      const std::string line = log_.str();
      if (c.logged.empty()) {
        EXPECT_EQ(line.find("Account service answer"), std::string::npos) << line;
      } else {
        EXPECT_NE(line.find(" | Account service answer read in part: " + c.logged + "\n"), std::string::npos)
            << line;
      }
    }
  }
}

// Refresh -----------------------------------------------------------------------

TEST_F(EndpointsTest, RefreshOutcomes) {
  properties::ServiceProperties p = loggedIn("gone.quellor.example");
  p.UserSettings = {};
  startWith(p);

  accountApi_->Answer("ann", 200, kAccount);
  expectAnswer(call("GET", "/settings/refresh"), 200, R"({"status":"Settings refreshed"})");
  properties::ServiceProperties want = p;
  want.UserSettings = account();
  EXPECT_EQ(saved(), want);  // the selection stays, listed or not

  accountApi_->Stop();
  expectAnswer(call("GET", "/settings/refresh"), 503, R"({"status":"Account service unreachable"})");
  EXPECT_EQ(saved(), want);
  EXPECT_EQ(call("GET", "/auth").status, 200);
}

TEST_F(EndpointsTest, RefusedRefreshLogsOut) {
  startWith(loggedIn());
  accountApi_->Answer("ann", 403, R"({"UserId":"other"})");
  expectAnswer(call("GET", "/settings/refresh"), 401, R"({"status":"Not authorized"})");
  properties::ServiceProperties want = loggedIn();
  want.Username.clear();
  want.Password.clear();
  EXPECT_EQ(saved(), want);
  EXPECT_EQ(accountApi_->Requests().at(0)["username"], "ann");
}

// A refresh asks the account API about the credentials stored when it began.
// A login that lands while that question is out has the last word: the late
// answer, good or refused, neither replaces nor logs out the new user. The
// account API holds the refresh's answer until the other login is done.
TEST_F(EndpointsTest, LateRefreshAnswerLeavesANewerLoginAlone) {
  accountsettings::Settings bobs = account();
  bobs.UserId = "u-bob";
  accountsettings::Settings annsLater = account();
  annsLater.UserId = "u-ann-later";
  const struct {
    const char* what;
    int status;
    std::string body;
    int answeredStatus;
    std::string answered;
  } cases[] = {
      {"settings", 200, jsonform::Write(annsLater), 200, R"({"status":"Settings refreshed"})"},
      {"refusal", 401, "{}", 401, R"({"status":"Not authorized"})"},
  };
  startWith(loggedIn());
  accountApi_->Answer("bob", 200, jsonform::Write(bobs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    accountApi_->Answer("ann", 200, kAccount);
    ASSERT_EQ(call("POST", "/auth", R"({"username":"ann","password":"pw-ann"})").status, 200);

    accountApi_->Hold("ann");
    accountApi_->Answer("ann", c.status, c.body);
    quellor::testing::HttpAnswer refreshed;
    std::thread refresh([&] { refreshed = call("GET", "/settings/refresh"); });
    const bool held = accountApi_->WaitUntilHeld();
    if (held) {
      expectAnswer(call("POST", "/auth", R"({"username":"bob","password":"pw-bob"})"), 200,
                   R"({"status":"Authorized"})");
    }
    accountApi_->Release();
    refresh.join();
    ASSERT_TRUE(held) << "the refresh never asked the account API";

    expectAnswer(refreshed, c.answeredStatus, c.answered);
    const properties::ServiceProperties now = saved();
    EXPECT_EQ(now.Username, "bob");
    EXPECT_EQ(now.Password, "pw-bob");
    EXPECT_EQ(now.UserSettings, bobs);
    expectAnswer(call("GET", "/settings"), 200, jsonform::Write(bobs));
  }
}

// Connection ---------------------------------------------------------------------

const Argv kRouteShow{"ip", "route", "show"};
const Argv kUp{"nmcli", "connection", "up", "id", "Quellor"};
const Argv kDown{"nmcli", "connection", "down", "id", "Quellor"};
// The relay, ended by its PID (the fake relay host's note) and started
// behind the rule that keeps its port to root.
const Argv kKill{"end relay"};
const Argv kGuard{"nft", "-f", "-"};
// The table of ours: loaded for a wanted connection (the leak guard while
// the kill switch is off), lifted when none is.
const Argv kLift{"nft", "delete", "table", "inet", "quellor"};

TEST_F(EndpointsTest, ConnectWithoutASelectedServerIs404) {
  startWith(loggedIn("", "pptp"));
  expectAnswer(call("PUT", "/connect"), 404, R"({"status":"Server not found"})");
  EXPECT_TRUE(runner_.Calls().empty());

  // Disconnect goes on with the empty server.
  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");
  EXPECT_EQ(runner_.Calls(), (Calls{kDown}));
}

TEST_F(EndpointsTest, ConnectAndDisconnect) {
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  // The rules are loaded before the connection comes up, so there is no moment at which a wanted
  // connection is without them. The disconnect below lifts them first and then takes the
  // connection down.
  EXPECT_EQ(runner_.Calls(), (Calls{load(), kUp}));
  runner_.Clear();
  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");
  EXPECT_EQ(runner_.Calls(), (Calls{kLift, kDown}));
  // Only the scintra connect has to wait for a proxy to start; this protocol must not sleep.
  EXPECT_TRUE(sleeps_.empty());
}

// Operations on the connection run one at a time. A disconnect that comes
// while a connect's "up" is running gets past the token check (which reads
// the host name) and then waits: it runs no tool until the connect is done.
TEST_F(EndpointsTest, ADisconnectWaitsForTheConnectInProgress) {
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  // Keeps the connect inside its "up" command until Release, so the disconnect is sure to arrive
  // in the middle of it.
  runner_.Hold("nmcli connection up");
  quellor::testing::HttpAnswer connected, disconnected;
  std::thread connect([&] { connected = call("PUT", "/connect"); });
  const bool upHeld = runner_.WaitUntilHeld();
  std::thread disconnect;
  bool overlapped = false;
  if (upHeld) {
    // Read before the disconnect starts, or its look-up could already be counted and the wait for
    // one more would run out. The connect has made two tool calls by now, load and up, so a third
    // within the two seconds could only be the disconnect's.
    const int lookups = hostLookups();
    disconnect = std::thread([&] { disconnected = call("DELETE", "/connect"); });
    EXPECT_TRUE(waitForHostLookups(lookups + 1)) << "the disconnect never reached the service";
    // Time enough for an unguarded disconnect to reach its tool.
    overlapped = runner_.WaitForCalls(3, std::chrono::seconds(2));
  }
  // Released and joined whatever was seen, so the checks that follow may leave the test with no
  // thread running. The second thread exists only if the connect was held.
  runner_.Release();
  connect.join();
  if (disconnect.joinable()) disconnect.join();
  ASSERT_TRUE(upHeld) << "the connect never ran nmcli connection up";

  EXPECT_FALSE(overlapped) << "a tool ran while the connect was bringing the connection up";
  expectAnswer(connected, 200, R"({"status":"Quellor Connected"})");
  expectAnswer(disconnected, 200, R"({"status":"Quellor Disconnected"})");
  EXPECT_EQ(runner_.Calls(), (Calls{load(), kUp, kLift, kDown}));
}

TEST_F(EndpointsTest, FailedUpReportsTheToolAndTakesTheConnectionDown) {
  startWith(loggedIn("ams.quellor.example", "pptp"));
  // Scripted for "nmcli" as a whole, so the clean-up's down command fails as well. The answer must
  // still report the failure of the up command.
  runner_.Script("nmcli",
                 {.exitStatus = 4, .stdoutText = "Error: activation failed <\"x\">\n", .stderrText = "no secrets\n"});
  expectAnswer(call("PUT", "/connect"), 400,
               R"({"error":"exit status 4","reason":"no secrets","status":"Server connect request failed",)"
               R"("stderr":"no secrets\n","stdout":"Error: activation failed \u003c\"x\"\u003e\n"})");
  // After a failed connect the table is not lifted: the connection is still wanted, and the rules
  // stay until a disconnect.
  EXPECT_EQ(runner_.Calls(), (Calls{load(), kUp, kDown}));

  // The reason is NetworkManager's first line that says something.
  runner_.Script("nmcli connection up",
                 {.exitStatus = 4,
                  .stderrText = "\nError: Connection activation failed: No valid secrets\n"
                         "Hint: use 'journalctl -xe NM_CONNECTION=x' to get more details.\n"});
  // The reason skips the blank first line, drops the "Error: " in front and leaves out the hint.
  // The complete output is still there under "stderr".
  EXPECT_EQ(call("PUT", "/connect").body,
            R"({"error":"exit status 4","reason":"Connection activation failed: No valid secrets",)"
            R"("status":"Server connect request failed","stderr":"\nError: Connection activation failed: )"
            R"(No valid secrets\nHint: use 'journalctl -xe NM_CONNECTION=x' to get more details.\n",)"
            R"("stdout":""})");
}

// The user's connect sets the target the supervisor keeps, on disk; a
// failure keeps it and schedules the next attempt; the disconnect clears it
// and drops the retry.
TEST_F(EndpointsTest, ConnectAndDisconnectSetTheTargetKeptAcrossFailures) {
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  auto savedTarget = [&] {
    supervisor::SavedTarget t;
    EXPECT_TRUE(jsonform::Read(file::ReadWhole(targetPath(), 4096).value, t).ok());
    return t.Target;
  };
  const supervisor::Target wanted{true, "ams.quellor.example", "openvpn256"};

  runner_.ScriptOnce("nmcli connection up", {.exitStatus = 4, .stderrText = "Error: no secrets\n"});
  EXPECT_EQ(call("PUT", "/connect").status, 400);
  supervisor::Status status = service_->SupervisorStatus();
  EXPECT_EQ(status.target, wanted);
  EXPECT_EQ(status.attempt, 1u);
  EXPECT_EQ(status.lastFailure, "no secrets");
  EXPECT_TRUE(status.nextAttempt.has_value());
  EXPECT_EQ(savedTarget(), wanted);

  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  EXPECT_EQ(savedTarget(), wanted);
  EXPECT_EQ(service_->SupervisorStatus().state, supervisor::State::kConnected);
  // Connected to it already: nothing is taken down or brought up.
  const std::size_t calls = runner_.Calls().size();
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  EXPECT_EQ(runner_.Calls().size(), calls);

  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");
  status = service_->SupervisorStatus();
  EXPECT_EQ(status.state, supervisor::State::kDisconnected);
  EXPECT_FALSE(status.nextAttempt.has_value());
  EXPECT_EQ(savedTarget(), supervisor::Target{});

  // A connect that cannot start sets no target.
  startWith(loggedIn("", "pptp"));
  EXPECT_EQ(call("PUT", "/connect").status, 404);
  EXPECT_EQ(savedTarget(), supervisor::Target{});
}

// A wanted connection is "connected" only while the supervisor has it up and
// NetworkManager agrees; otherwise the status says it is on its way back,
// with the attempt, the failure and when the next attempt comes.
TEST_F(EndpointsTest, StateOfAWantedConnectionTellsTheWayBack) {
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  const std::string target =
      R"("target":{"state":"connected","server":"Amsterdam","hostname":"ams.quellor.example","protocol":"openvpn256"})";
  const std::string down = R"({"state":"reconnecting","server":"Amsterdam","hostname":"ams.quellor.example",)"
                           R"("protocol":"openvpn256","since":"","interface":"","addresses":[],"dns":[],)"
                           R"("killswitch":false,"blocking":false,"lan":"block","wanted":true,)";

  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  // NetworkManager let go before the supervisor heard of it.
  expectAnswer(call("GET", "/connect"), 200, down + target + R"(,"attempt":0,"failure":"","failureDetail":"","retry":"","firewall":{"owned":false,"persistent":false,"backstop":false},"health":{"lastHeard":-1,"roundTrip":-1},"autoconnect":false,"next":{"server":"","protocol":""},"lockdown":false,"paused":{"until":""},"chosendns":[],"resolver":""})");

  // The drop is heard; the retry fails and the next one is an hour away.
  runner_.Script("nmcli connection up", {.exitStatus = 4, .stderrText = "Error: no secrets\n"});
  runner_.Clear();
  service_->Post(supervisor::event::Dropped{"the VPN connection ended", ""});
  ASSERT_TRUE(runner_.WaitForCalls(1, std::chrono::seconds(30)));
  for (int i = 0; i < 3000 && !service_->SupervisorStatus().nextAttempt; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const quellor::testing::HttpAnswer state = call("GET", "/connect");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body.substr(0, down.size() + target.size()), down + target);
  EXPECT_TRUE(std::regex_search(state.body, std::regex(R"(,"attempt":1,"failure":"no secrets","failureDetail":"","retry":"[0-9-]+T[0-9:]+Z","firewall":\{[^}]*\},"health":\{[^}]*\},"autoconnect":false,"next":\{"server":"","protocol":""\},"lockdown":false,"paused":\{"until":""\},"chosendns":\[\],"resolver":""\}$)")))
      << state.body;
  // A retry brings up the kept profile, as it is, behind the leak guard.
  EXPECT_EQ(runner_.Calls().front(), load());
  EXPECT_EQ(runner_.Calls().at(1), kUp);

  service_->Post(supervisor::event::NetworkGone{});
  EXPECT_EQ(call("GET", "/connect").body.rfind(R"({"state":"waiting for network",)", 0), 0u);
}

// GET /connect/watch sends the state as it is, then again at every change,
// one object a line, until the service goes away.
TEST_F(EndpointsTest, WatchSendsTheStateThenEveryChange) {
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  // Guards states, which the watcher thread fills while the test reads it. The variable "ended"
  // needs no lock, as it is read only after the watcher has been joined.
  std::mutex mu;
  std::condition_variable seen;
  std::vector<localapi::ConnectionJson> states;
  const serviceclient::ServiceClient client(serviceclient::ServiceAddress{"127.0.0.1", port_},
                                            [this]() -> Result<std::string> {
                                              std::lock_guard<std::mutex> lock(hostMutex_);
                                              return {hostname_, {}};
                                            });
  Error ended;
  std::thread watcher([&] {
    ended = client.ServiceWatchConnection([&](const localapi::ConnectionJson& state) {
      std::lock_guard<std::mutex> lock(mu);
      states.push_back(state);
      seen.notify_all();
    });
  });
  // Looks at the newest state only, and gives up after 30 seconds. Since earlier states are not
  // searched, a test may wait only for a state that lasts until its own next step.
  auto waitFor = [&](const std::function<bool(const localapi::ConnectionJson&)>& wanted) {
    std::unique_lock<std::mutex> lock(mu);
    return seen.wait_for(lock, std::chrono::seconds(30), [&] { return !states.empty() && wanted(states.back()); });
  };
  // Waiting here makes sure the watch is open before the connect, so the change that follows
  // arrives as a change and not as the first state.
  EXPECT_TRUE(waitFor([](const auto& s) { return s.State == "disconnected" && s.Target.State == "disconnected"; }));

  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  EXPECT_TRUE(waitFor([](const auto& s) { return s.Target.State == "connected" && s.Target.Server == "Amsterdam"; }));
  // The network goes before the drop is reported, so the supervisor has no reason to retry at
  // once. It waits for the network and keeps the drop as the failure.
  service_->Post(supervisor::event::NetworkGone{});
  service_->Post(supervisor::event::Dropped{"the VPN connection ended", ""});
  EXPECT_TRUE(waitFor([](const auto& s) {
    return s.State == "waiting for network" && s.Failure == "the VPN connection ended";
  }));
  {
    // Each line is a change: no state twice in a row.
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 1; i < states.size(); ++i) {
      EXPECT_NE(jsonform::Write(states[i]), jsonform::Write(states[i - 1]));
    }
  }

  // The service goes away: the watch ends with a no-answer error.
  server_->Stop();
  // Stopped, joined and only then destroyed, so the server is not taken away under a thread that
  // still uses it. The watcher is joined last, because its call returns when the connection to the
  // service ends.
  thread_.join();
  server_.reset();
  watcher.join();
  EXPECT_TRUE(ended.IsNoAnswer()) << ended.message();
}

// A change of the selection while connected leaves the tunnel up: the new
// profile waits in place and is loaded by the next connect; until then a
// retry brings up the kept target's.
TEST_F(EndpointsTest, SelectionChangedWhileConnectedIsUsedFromTheNextConnect) {
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  const Argv loadProfile{"nmcli", "connection", "load", dir_ + "/connections/Quellor"};
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");

  runner_.Clear();
  expectAnswer(call("PUT", "/servers/New%20York/pptp"), 200, R"({"status":"Server connection entry created"})");
  // The file already describes New York while NetworkManager still holds the Amsterdam profile.
  // The next line depends on that gap: loading the file now would change what a retry brings up.
  EXPECT_EQ(profile(), "pptp Quellor ann pw-ann 198.51.100.9:0\n");
  EXPECT_TRUE(runner_.Calls().empty()) << "nothing loaded while connected";

  // A drop: the retry brings up the kept target's profile, which
  // NetworkManager still holds.
  service_->Post(supervisor::event::Dropped{"the VPN connection ended", ""});
  ASSERT_TRUE(runner_.WaitForCalls(2, std::chrono::seconds(30)));
  // Two commands and no profile load between them: the retry uses the profile NetworkManager has,
  // so the connection goes back to the old server although the saved selection is New York.
  EXPECT_EQ(runner_.Calls(), (Calls{load(), kUp}));
  EXPECT_EQ(saved().ServerHostname, "nyc.quellor.example");

  // The user's connect brings up the stored selection at once.
  runner_.Clear();
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  EXPECT_EQ(profile(), "pptp Quellor ann pw-ann 198.51.100.9:0\n");
  // Checked first because at(1) would throw on a shorter list.
  ASSERT_GE(runner_.Calls().size(), 2u);
  EXPECT_EQ(runner_.Calls().at(1), loadProfile);  // after the leak guard's rules
  // The user's connect is what moves the target to the new selection; the change of the selection
  // alone had left it.
  EXPECT_EQ(service_->SupervisorStatus().target.ServerHostname, "nyc.quellor.example");

  // Not connected: the profile is loaded at once, as always.
  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");
  // Drops the disconnect's commands, so that the single profile load expected below belongs to the
  // selection.
  runner_.Clear();
  expectAnswer(call("PUT", "/servers/Amsterdam/pptp"), 200, R"({"status":"Server connection entry created"})");
  EXPECT_EQ(runner_.Calls(), (Calls{loadProfile}));
}

TEST_F(EndpointsTest, AutoConnectSettingIsShownAndSavedForTheUserLoggedIn) {
  startWith(loggedIn());
  expectAnswer(call("GET", "/settings/autoconnect"), 200, R"({"autoconnect":false,"fastest":false})");
  expectAnswer(call("PUT", "/settings/autoconnect/fastest"), 200,
               R"({"status":"Auto-connect on, to the fastest server"})");
  EXPECT_TRUE(saved().AutoConnect && saved().AutoConnectFastest);
  expectAnswer(call("GET", "/settings/autoconnect"), 200, R"({"autoconnect":true,"fastest":true})");
  expectAnswer(call("PUT", "/settings/autoconnect/on"), 200, R"({"status":"Auto-connect on"})");
  EXPECT_TRUE(saved().AutoConnect);
  EXPECT_FALSE(saved().AutoConnectFastest);
  expectAnswer(call("GET", "/settings/autoconnect"), 200, R"({"autoconnect":true,"fastest":false})");
  EXPECT_TRUE(runner_.Calls().empty()) << "the setting alone touches no connection";
  expectAnswer(call("PUT", "/settings/autoconnect/off"), 200, R"({"status":"Auto-connect off"})");
  EXPECT_FALSE(saved().AutoConnect);

  // A setting that cannot be saved stays as it was.
  std::filesystem::remove(propertiesPath_);
  std::filesystem::create_directory(propertiesPath_);
  const quellor::testing::HttpAnswer refused = call("PUT", "/settings/autoconnect/on");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find(R"("status":"Auto-connect setting could not be saved")"), std::string::npos);
  expectAnswer(call("GET", "/settings/autoconnect"), 200, R"({"autoconnect":false,"fastest":false})");

  properties::ServiceProperties p = loggedIn();
  p.Username.clear();
  std::filesystem::remove(propertiesPath_);
  startWith(p);
  for (const char* method : {"GET", "PUT"}) {
    const std::string path = std::string("/settings/autoconnect") + (method[0] == 'P' ? "/on" : "");
    expectAnswer(call(method, path), 401, R"({"status":"Not authorized"})");
  }
}

// The caller's SSH login, as the finder names it from the caller's own
// connection to the service, is let through lockdown's rules and named in
// the answers while the LAN is blocked; one from outside the LAN is not.
TEST_F(EndpointsTest, TheCallersSshLoginFromTheLanIsAdmittedAndNamedWhileTheLanIsBlocked) {
  std::mutex mu;
  std::vector<std::uint16_t> asked;  // the service's port of each connection the finder was asked about
  const char* peer = "192.168.1.20";
  std::uint16_t peerPort = 50122;
  sessionFinder_ = [&](const peeraccess::Connection& ends) -> Result<peeraccess::SshSession> {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(ends.local.port);
    }
    peeraccess::SshSession s;
    s.local.family = s.peer.family = AF_INET;
    ::inet_pton(AF_INET, "192.168.1.5", s.local.ip.data());
    ::inet_pton(AF_INET, peer, s.peer.ip.data());
    s.local.port = 22;
    s.peer.port = peerPort;
    return {s, {}};
  };
  properties::ServiceProperties p = loggedIn();
  startWith(p);
  expectAnswer(call("GET", "/settings/killswitch/sshsession"), 200, R"({"sshSession":"192.168.1.20"})");
  expectAnswer(call("PUT", "/settings/killswitch/lockdown/on"), 200,
               R"({"sshSession":"192.168.1.20","status":"Lockdown on"})");
  std::ifstream rules(dir_ + "/killswitch.nft");
  std::stringstream text;
  text << rules.rdbuf();
  EXPECT_NE(text.str().find("ip saddr 192.168.1.20 tcp sport 50122 ip daddr 192.168.1.5 tcp dport 22 accept"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("ip saddr 192.168.1.5 tcp sport 22 ip daddr 192.168.1.20 tcp dport 50122 accept"),
            std::string::npos);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(asked.empty());
    for (std::uint16_t port : asked) EXPECT_EQ(port, port_) << "the finder is asked about the caller's connection";
  }
  // LAN access allowed: nothing to name, the login passes with the LAN.
  expectAnswer(call("PUT", "/settings/killswitch/lan/allow"), 200, R"({"status":"LAN access allowed"})");
  expectAnswer(call("GET", "/settings/killswitch/sshsession"), 200, R"({"sshSession":""})");
  expectAnswer(call("PUT", "/settings/killswitch/on"), 200, R"({"status":"Kill switch on"})");
  expectAnswer(call("PUT", "/settings/killswitch/lan/block"), 200,
               R"({"sshSession":"192.168.1.20","status":"LAN access blocked"})");

  // A connect with the kill switch on and the LAN blocked keeps the login
  // it is run from.
  peerPort = 50200;
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  std::ifstream connected(dir_ + "/killswitch.nft");
  std::stringstream withTunnel;
  withTunnel << connected.rdbuf();
  EXPECT_NE(withTunnel.str().find("ip saddr 192.168.1.20 tcp sport 50200 ip daddr 192.168.1.5 tcp dport 22 accept"),
            std::string::npos)
      << withTunnel.str();
  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");

  // A login from outside the LAN is not the LAN's to keep.
  peer = "203.0.113.9";
  expectAnswer(call("GET", "/settings/killswitch/sshsession"), 200, R"({"sshSession":""})");
  expectAnswer(call("PUT", "/settings/killswitch/lockdown/on"), 200, R"({"status":"Lockdown on"})");
  std::ifstream again(dir_ + "/killswitch.nft");
  std::stringstream now;
  now << again.rdbuf();
  EXPECT_EQ(now.str().find("203.0.113.9"), std::string::npos);
}

// At start the supervisor brings up what was wanted when the service
// stopped, and at the first start of a boot with auto-connect on, the
// stored selection.
TEST_F(EndpointsTest, StartBringsUpTheWantedConnection) {
  struct Case {
    const char* name;
    bool wanted;       // the saved target
    bool sameBoot;     // a restart of the service alone
    bool autoConnect;
    bool up;           // brought up
  };
  const Case cases[] = {
      {"wanted, restart", true, true, false, true},
      {"wanted, boot", true, false, false, true},
      {"not wanted, restart, auto-connect", false, true, true, false},
      {"not wanted, boot, auto-connect", false, false, true, true},
      {"not wanted, boot", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ + "/boot_id") << "boot-2\n";
    supervisor::SavedTarget saved{{c.wanted, "ams.quellor.example", "openvpn256"}, c.sameBoot ? "boot-2" : "boot-1"};
    ASSERT_TRUE(file::WriteAtomically(targetPath(), jsonform::Write(saved), 0644).ok());
    properties::ServiceProperties p = loggedIn("ams.quellor.example", "openvpn256");
    p.AutoConnect = c.autoConnect;
    runner_.Clear();
    startWith(p);
    EXPECT_TRUE(service_->StartSupervisor().ok());
    EXPECT_EQ(service_->SupervisorStatus().target.Connected, c.up);
    if (c.up) {
      // The state query, the leak guard's rules, then the connection.
      ASSERT_TRUE(runner_.WaitForCalls(3, std::chrono::seconds(30)));
      EXPECT_EQ(runner_.Calls().back(), kUp);
    }
  }
}

TEST_F(EndpointsTest, ScintraConnectRunsTheProxyAndRoutes) {
  startWith(loggedIn("ams.quellor.example", "scintra"));
  const std::string script = dir_ + "/quellor_scintra.sh";
  runner_.Script("ip route show", {.stdoutText = "10.0.0.0/8 dev lo\ndefault via 192.0.2.1 dev eth0 proto dhcp\n"});
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  EXPECT_EQ(runner_.Calls(),
            (Calls{load(), kKill, kGuard, {script, "44194", "203.0.113.7", "443"}, kRouteShow, kUp,
                   {"ip", "route", "replace", "203.0.113.7/32", "via", "192.0.2.1", "dev", "eth0"},
                   {"ip", "route", "del", "127.0.0.1/32"}}));
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{1}));
}

// A switch away from the relay takes its host route and the relay along:
// a later disconnect knows only of the tunnel that replaced it.
TEST_F(EndpointsTest, ASwitchFromScintraEndsTheRelayAndItsRoute) {
  startWith(loggedIn("ams.quellor.example", "scintra"));
  runner_.Script("ip route show", {.stdoutText = "default via 192.0.2.1 dev eth0 proto dhcp\n"});
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  runner_.Clear();
  ASSERT_TRUE(loggedIn("ams.quellor.example", "openvpn256").Save(propertiesPath_).ok());
  service_->LoadProperties();
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  const std::vector<std::string> lines = runner_.CommandLines();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto up = at("nmcli connection up id Quellor");
  EXPECT_LT(at("ip route del 203.0.113.7/32"), up) << ::testing::PrintToString(lines);
  EXPECT_LT(at("end relay"), up) << ::testing::PrintToString(lines);
}

TEST_F(EndpointsTest, ScintraProxyStartFailure) {
  startWith(loggedIn("ams.quellor.example", "scintra"));
  const std::string script = dir_ + "/quellor_scintra.sh";
  runner_.Script(script, {.exitStatus = 1, .stderrText = "cannot bind"});
  expectAnswer(call("PUT", "/connect"), 400, R"({"status":"Scintra proxy start request failed"})");
  EXPECT_EQ(runner_.Calls(), (Calls{load(), kKill, kGuard, {script, "44194", "203.0.113.7", "443"}, kDown,
                                    {"ip", "route", "del", "203.0.113.7/32"}}));
}

// The same command as kStateQuery below, as an argument list for comparing calls; the other is the
// joined text under which an answer is scripted. They have to be changed together, or the scripted
// answer no longer matches the command that is run.
const Argv kState{"nmcli", "-t", "-f", "GENERAL.STATE,IP4.ADDRESS,IP6.ADDRESS,IP4.DNS,IP6.DNS",
                  "connection", "show", "id", "Quellor"};
const char kStateQuery[] =
    "nmcli -t -f GENERAL.STATE,IP4.ADDRESS,IP6.ADDRESS,IP4.DNS,IP6.DNS connection show id Quellor";

// Without a gateway (or when the host route is refused) the relay's own
// traffic would route into the tunnel: the connect fails with the reason
// and takes down whatever came up.
TEST_F(EndpointsTest, ScintraConnectFailsWithoutGatewayOrHostRoute) {
  const std::string script = dir_ + "/quellor_scintra.sh";
  const Argv start{script, "44194", "203.0.113.7", "443"};
  const Argv addRoute{"ip", "route", "replace", "203.0.113.7/32", "via", "192.0.2.1", "dev", "eth0"};
  const Argv delRoute{"ip", "route", "del", "203.0.113.7/32"};
  struct Case {
    std::string name, routes;
    testsupport::Answer add;
    std::string answer;
    Calls calls;
  } cases[] = {
      {"no gateway", "default dev ppp0 scope link\n", {},
       R"({"error":"Unable to detect gateway","status":"Server connect request failed","stderr":"","stdout":""})",
       {load(), kKill, kGuard, start, kRouteShow, kDown, delRoute}},
      {"route refused", "default via 192.0.2.1 dev eth0\n",
       {.exitStatus = 2, .stderrText = "RTNETLINK answers: File exists\n"},
       R"({"error":"Unable to add the host route to 203.0.113.7: exit status 2",)"
       R"("reason":"RTNETLINK answers: File exists",)"
       R"("status":"Server connect request failed","stderr":"RTNETLINK answers: File exists\n","stdout":""})",
       {load(), kKill, kGuard, start, kRouteShow, kUp, addRoute, kDown, delRoute}},
  };
  startWith(loggedIn("ams.quellor.example", "scintra"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.Clear();
    runner_.Script("ip route show", {.stdoutText = c.routes});
    runner_.Script("ip route replace", c.add);
    expectAnswer(call("PUT", "/connect"), 400, c.answer);
    EXPECT_EQ(runner_.Calls(), c.calls);
  }
}

// A connect whose tool hangs does not hold up a disconnect or a logout:
// they end its tool and take the connection down.
TEST_F(EndpointsTest, DisconnectAndLogoutCancelAHungConnect) {
  struct Case {
    std::string method, path, answer;
  } cases[] = {
      {"DELETE", "/connect", R"({"status":"Quellor Disconnected"})"},
      {"DELETE", "/auth", R"({"status":"Logout completed"})"},
  };
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  runner_.Script("nmcli connection up", {.hang = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    runner_.Clear();
    // Logs ann in again for each round, since a logout clears the stored user and the connect
    // needs one.
    ASSERT_TRUE(loggedIn().Save(propertiesPath_).ok());
    service_->LoadProperties();
    quellor::testing::HttpAnswer connect;
    std::thread connecting([&] { connect = call("PUT", "/connect"); });
    // The second command is the hung "up". Stopping earlier would test a connect that had not yet
    // reached its tool.
    EXPECT_TRUE(runner_.WaitForCalls(2, std::chrono::minutes(1))) << "the connect never ran its tool";
    // Runs on a thread of its own so that the test can give up waiting; a direct call would block
    // for as long as the connect hangs.
    auto stopping = std::async(std::launch::async, [&] { return call(c.method, c.path); });
    // A canceled tool ends at once; one still hanging after seconds was not
    // canceled, and is ended here so that the test can say so.
    const bool stopped = stopping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // On failure the commands are noted before the hang is ended, as ending it lets further tools
    // run. It must be ended before get() and join() below, which would otherwise not return.
    std::vector<std::string> seen;
    if (!stopped) {
      seen = runner_.CommandLines();
      runner_.EndHangs();
    }
    const quellor::testing::HttpAnswer stop = stopping.get();
    connecting.join();
    ASSERT_TRUE(stopped) << c.method << " " << c.path << " had no answer within 10 s: the connect's tool "
                         << "was not canceled. Tools run by then: " << ::testing::PrintToString(seen)
                         << "; ended here, the connect answered " << connect.status << " " << connect.body;
    expectAnswer(stop, 200, c.answer);
    // The canceled connect is answered too: it names the command that was cut short and has no
    // exit status or output to show.
    expectAnswer(connect, 400,
                 R"({"error":"nmcli connection up: canceled","status":"Server connect request failed",)"
                 R"("stderr":"","stdout":""})");
    // The connect's own clean-up started nothing; the disconnect lifted the
    // rules and ran down.
    EXPECT_EQ(runner_.Calls(), (Calls{load(), kUp, kLift, kDown}));
  }
}

TEST_F(EndpointsTest, ScintraDisconnectEndsTheProxyAfterAFailedDown) {
  startWith(loggedIn("ams.quellor.example", "scintra"));
  runner_.Script("nmcli connection down", {.exitStatus = 10, .stderrText = "Error: not active\n"});
  // Nothing was up: that is what the user wanted.
  expectAnswer(call("DELETE", "/connect"), 200, R"({"code":"not_connected","status":"Not connected"})");
  EXPECT_EQ(runner_.Calls(), (Calls{kDown, {"ip", "route", "del", "203.0.113.7/32"}, kKill, kState}));

  // NetworkManager still has it active: the failure stands.
  runner_.Clear();
  runner_.Script(kStateQuery, {.stdoutText = "GENERAL.STATE:activated\n"});
  expectAnswer(call("DELETE", "/connect"), 400,
               R"({"error":"exit status 10","reason":"not active","status":"Server disconnect request failed",)"
               R"("stderr":"Error: not active\n","stdout":""})");
  EXPECT_EQ(runner_.Calls(), (Calls{kDown, {"ip", "route", "del", "203.0.113.7/32"}, kKill, kState}));
}

// Disconnects that come while one is under way join it: they answer what
// its one tool run came to, a failure too.
TEST_F(EndpointsTest, JoinedDisconnectsShareTheLeadersFailure) {
  startWith(loggedIn("ams.quellor.example", "openvpn256"));
  runner_.Script("nmcli connection down", {.exitStatus = 10, .stderrText = "Error: not active\n"});
  runner_.Script(kStateQuery, {.stdoutText = "GENERAL.STATE:activated\n"});
  // Holds the first disconnect inside its tool, so that the second arrives while it is still under
  // way.
  runner_.Hold("nmcli connection down");
  quellor::testing::HttpAnswer led;
  std::thread leading([&] { led = call("DELETE", "/connect"); });
  const bool downHeld = runner_.WaitUntilHeld();
  std::future<quellor::testing::HttpAnswer> joining;
  bool answeredEarly = false;
  if (downHeld) {
    // Counted before the second request is sent, so the wait for one more cannot be satisfied by
    // the first.
    const int lookups = hostLookups();
    joining = std::async(std::launch::async, [&] { return call("DELETE", "/connect"); });
    EXPECT_TRUE(waitForHostLookups(lookups + 1)) << "the second disconnect never reached the service";
    // Time enough for it to join, or to answer before the tool it joined
    // has ended.
    answeredEarly = joining.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }
  runner_.Release();
  leading.join();
  ASSERT_TRUE(downHeld) << "the disconnect never ran nmcli connection down";
  // Valid only past the ASSERT above: if the down command was never held, no second request was
  // started and this future would be empty.
  const quellor::testing::HttpAnswer joined = joining.get();

  EXPECT_FALSE(answeredEarly) << "the joined disconnect answered while the tool ran: " << joined.body;
  const std::string failed =
      R"({"error":"exit status 10","reason":"not active","status":"Server disconnect request failed",)"
      R"("stderr":"Error: not active\n","stdout":""})";
  expectAnswer(led, 400, failed);
  expectAnswer(joined, 400, failed);
  // One down and one state query for two requests: the second ran no tool of its own and yet gave
  // the same answer, failure text included.
  EXPECT_EQ(runner_.Calls(), (Calls{kDown, kState}));
}

TEST_F(EndpointsTest, ConnectionStateIsNetworkManagersLiveState) {
  startWith(loggedIn("ams.quellor.example", "openvpn160"));
  // NetworkManager's DNS handling, asked once the tunnel is coming up and
  // kept while it is.
  runner_.Script("busctl", {.stdoutText = "s \"systemd-resolved\"\ns \"symlink\"\n"});
  const std::string disconnected =
      R"({"state":"disconnected","server":"","hostname":"","protocol":"","since":"",)"
      R"("interface":"","addresses":[],"dns":[],"killswitch":false,"blocking":false,"lan":"block",)"
      R"("wanted":false,)"
      R"("target":{"state":"disconnected","server":"","hostname":"","protocol":""},"attempt":0,"failure":"","failureDetail":"","retry":"","firewall":{"owned":false,"persistent":false,"backstop":false},"health":{"lastHeard":-1,"roundTrip":-1},"autoconnect":false,"next":{"server":"","protocol":""},"lockdown":false,"paused":{"until":""},"chosendns":[],"resolver":""})";
  // Not active (nothing printed), and no such profile (exit status 10).
  expectAnswer(call("GET", "/connect"), 200, disconnected);
  runner_.ScriptOnce(kStateQuery, {.exitStatus = 10, .stderrText = "Error: Quellor - no such connection profile.\n"});
  expectAnswer(call("GET", "/connect"), 200, disconnected);

  // Coming up: the stored selection, no time yet.
  runner_.Script(kStateQuery, {.stdoutText = "GENERAL.STATE:activating\nGENERAL.IP-IFACE:eth0\n"});
  expectAnswer(call("GET", "/connect"), 200,
               R"({"state":"connecting","server":"Amsterdam","hostname":"ams.quellor.example",)"
               R"("protocol":"openvpn160","since":"","interface":"","addresses":[],"dns":[],)"
               R"("killswitch":false,"blocking":false,"lan":"block","wanted":false,)"
      R"("target":{"state":"disconnected","server":"","hostname":"","protocol":""},"attempt":0,"failure":"","failureDetail":"","retry":"","firewall":{"owned":false,"persistent":false,"backstop":false},"health":{"lastHeard":-1,"roundTrip":-1},"autoconnect":false,"next":{"server":"","protocol":""},"lockdown":false,"paused":{"until":""},"chosendns":[],"resolver":"systemd-resolved"})");

  // Up: the tunnel's interface holds the VPN's address; link-local ones are left out.
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  runner_.Script(kStateQuery, {.stdoutText = "GENERAL.STATE:activated\nGENERAL.IP-IFACE:eth0\n"
                                      "IP4.ADDRESS[1]:10.8.0.6/24\nIP6.ADDRESS[1]:fe80::1/64\n"
                                      "IP6.ADDRESS[2]:fd00::6/64\nIP4.DNS[1]:10.8.0.1\n"});
  runner_.Script("ip -o address show",
                 {.stdoutText = "2: eth0    inet 192.0.2.10/24 brd 192.0.2.255 scope global eth0\\ x\n"
                         "7: tun0    inet 10.8.0.6/24 brd 10.8.0.255 scope global tun0\\ x\n"});
  runner_.Clear();
  const std::string connected =
      R"({"state":"connected","server":"Amsterdam","hostname":"ams.quellor.example",)"
      R"("protocol":"openvpn160","since":"2026-12-16T11:02:11Z","interface":"tun0",)"
      R"("addresses":["10.8.0.6/24","fd00::6/64"],"dns":["10.8.0.1"],"killswitch":false,)"
      R"("blocking":false,"lan":"block","wanted":true,)"
      R"("target":{"state":"connected","server":"Amsterdam","hostname":"ams.quellor.example",)"
      R"("protocol":"openvpn160"},"attempt":0,"failure":"","failureDetail":"","retry":"","firewall":{"owned":false,"persistent":false,"backstop":false},"health":{"lastHeard":-1,"roundTrip":-1},"autoconnect":false,"next":{"server":"","protocol":""},"lockdown":false,"paused":{"until":""},"chosendns":[],"resolver":)";
  expectAnswer(call("GET", "/connect"), 200, connected + R"("systemd-resolved"})");
  // The tunnel this service brought up is asked about anew, then kept.
  const Argv askDns{"busctl", "--system", "--timeout=5", "get-property", "org.freedesktop.NetworkManager",
                    "/org/freedesktop/NetworkManager/DnsManager", "org.freedesktop.NetworkManager.DnsManager",
                    "Mode", "RcManager"};
  const Argv addresses{"ip", "-o", "address", "show"};
  EXPECT_EQ(runner_.Calls(), (Calls{kState, addresses, askDns}));
  runner_.Clear();
  expectAnswer(call("GET", "/connect"), 200, connected + R"("systemd-resolved"})");
  EXPECT_EQ(runner_.Calls(), (Calls{kState, addresses}));

  // NetworkManager writing resolv.conf itself after a restart between a
  // disconnect and the next connect, with no status asked in between.
  expectAnswer(call("DELETE", "/connect"), 200, R"({"status":"Quellor Disconnected"})");
  runner_.Script("busctl", {.stdoutText = "s \"default\"\ns \"file\"\n"});
  expectAnswer(call("PUT", "/connect"), 200, R"({"status":"Quellor Connected"})");
  expectAnswer(call("GET", "/connect"), 200, connected + R"("resolv.conf"})");

  // NetworkManager cannot be asked.
  runner_.Script(kStateQuery, {.exitStatus = 8, .stderrText = "Error: NetworkManager is not running.\n"});
  expectAnswer(call("GET", "/connect"), 500,
               R"({"error":"NetworkManager is not running.","status":"Connection state unavailable"})");
}

}  // namespace
}  // namespace quellor::service
