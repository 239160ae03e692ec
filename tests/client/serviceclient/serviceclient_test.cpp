#include "serviceclient/serviceclient.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "localapi/login.h"
#include "support/fake_service.h"

namespace quellor::serviceclient {
namespace {

using quellor::testing::FakeReply;
using quellor::testing::FakeService;

localapi::HostnameSource fixedHost(std::string name) {
  return [name] { return Result<std::string>{name, {}}; };
}

class ServiceClientTest : public ::testing::Test {
 protected:
  FakeService service;
  ServiceClient client{ServiceAddress{"127.0.0.1", service.port()}, fixedHost("testhost")};
};

// A listener that is not root's gets the connection and no request; the
// command learns why, once, through the hook and the error. A look-up that
// cannot tell is refused the same way.
TEST_F(ServiceClientTest, NothingIsSentToAListenerRootDoesNotOwn) {
  struct Case {
    Result<uid_t> owner;
    std::string message;
  } cases[] = {
      {{1000, {}},
       "the program listening on 127.0.0.1:" + std::to_string(service.port()) +
           " is not quellorservice (it belongs to uid 1000); not sending it anything"},
      {{0, Error::IOError("sock_diag socket: permission denied")},
       "could not tell which program listens on 127.0.0.1:" + std::to_string(service.port()) +
           " (sock_diag socket: permission denied); not sending it anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ServiceClient impostor(ServiceAddress{"127.0.0.1", service.port()}, fixedHost("testhost"),
                           [&](const ServiceAddress&) { return c.owner; });
    std::vector<std::string> told;
    impostor.OnDistrustedListener([&](const Error& err) { told.push_back(err.message()); });
    const ActionResult login = impostor.ServiceLogin("bob", "secret");
    EXPECT_TRUE(login.err.IsNoAnswer());
    EXPECT_EQ(login.err.message(), c.message);
    EXPECT_FALSE(login.answered());
    EXPECT_EQ(told, std::vector<std::string>{c.message});
    EXPECT_TRUE(service.Calls().empty());
  }
}

// Every call sends one request: its method, path, token, and a JSON content
// type only on the two /auth requests that carry it; nothing else of ours.
TEST_F(ServiceClientTest, EachCallSendsExactlyItsRequest) {
  struct Case {
    std::function<void()> call;
    std::string method, target;
    bool jsonContentType;
    std::string body;
  };
  const Case cases[] = {
      {[&] { client.ServiceAuthState(); }, "GET", "/auth", true, ""},
      {[&] { client.ServiceLogin(" bob ", "p\"w"); }, "POST", "/auth", true,
       R"({"username":" bob ","password":"p\"w"})"},
      {[&] { client.ServiceLogout(); }, "DELETE", "/auth", false, ""},
      {[&] { client.ServiceRefresh(); }, "GET", "/settings/refresh", false, ""},
      {[&] { client.ServiceSettingsUser(); }, "GET", "/settings", false, ""},
      {[&] { client.ServiceSettingsServer(); }, "GET", "/settings/server", false, ""},
      {[&] { client.ServiceSettingsProtocol(); }, "GET", "/settings/protocol", false, ""},
      {[&] { client.ServiceProtocols(); }, "GET", "/settings/protocols", false, ""},
      {[&] { client.ServiceServersList(); }, "GET", "/settings/servers", false, ""},
      {[&] { client.ServiceServerNames(); }, "GET", "/servers/names", false, ""},
      {[&] { client.ServiceServerInstall("Alpha Beta", "openvpn256"); }, "PUT",
       "/servers/Alpha%20Beta/openvpn256", false, ""},
      {[&] { client.ServiceServerConnect(); }, "PUT", "/connect", false, ""},
      {[&] { client.ServiceServerDisconnect(); }, "DELETE", "/connect", false, ""},
  };
  const std::set<std::string> allowed = {"Host", "Authorization", "Content-Type",
                                         "Content-Length"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const size_t before = service.Requests().size();
    c.call();
    const auto reqs = service.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.Header("Authorization"),
              std::vector<std::string>{"Token " + localapi::Md5B64("testhost")});
    EXPECT_EQ(r.Header("Host"), std::vector<std::string>{"127.0.0.1:" +
                                                         std::to_string(service.port())});
    EXPECT_EQ(r.Header("Content-Type"),
              c.jsonContentType ? std::vector<std::string>{"application/json"}
                                : std::vector<std::string>{});
    EXPECT_EQ(r.body, c.body);
    for (const auto& [name, value] : r.headers) EXPECT_TRUE(allowed.count(name)) << name;
  }
}

TEST_F(ServiceClientTest, NoTokenHeaderWhenTheHostNameCannotBeRead) {
  ServiceClient noHost(ServiceAddress{"127.0.0.1", service.port()},
                       [] { return Result<std::string>{"", Error::IOError("no host name")}; });
  noHost.ServiceLogout();
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_TRUE(service.Requests()[0].Header("Authorization").empty());
}

// The service is on this host: a proxy from the environment would get the
// token and, on login, the password.
TEST_F(ServiceClientTest, ProxiesFromTheEnvironmentAreNeverUsed) {
  FakeService proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // Saved and cleared, so only the variable under test is set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  for (const char* variable : proxyVariables) {
    SCOPED_TRACE(variable);
    ::setenv(variable, proxyUrl.c_str(), 1);
    const size_t before = service.Requests().size();
    client.ServiceLogin("bob", "pw");
    ::unsetenv(variable);
    EXPECT_EQ(service.Requests().size(), before + 1);
    EXPECT_TRUE(proxy.Requests().empty());
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
}

TEST(LoginJsonTest, BodyHasExactlyTheTwoKeysInOrder) {
  EXPECT_EQ(jsonform::Write(localapi::ServiceLoginJson{"u", "p"}), R"({"username":"u","password":"p"})");
}

// A name cannot change the shape of the path: each value is one segment.
TEST_F(ServiceClientTest, InstallEncodesEachValueAsOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b?c#d%e", "/servers/a%2Fb%3Fc%23d%25e/x"},
      {"..", "/servers/%2E%2E/x"},
      {"us-east.example.com", "/servers/us-east.example.com/x"},
      {"Zürich +1", "/servers/Z%C3%BCrich%20%2B1/x"},
  };
  for (const auto& [name, target] : cases) {
    client.ServiceServerInstall(name, "x");
    EXPECT_EQ(service.Requests().back().target, target);
  }
}

TEST_F(ServiceClientTest, ActionLoginAndConnectPatterns) {
  // The rows hold plain values and the reply is built where it is
  // scripted: with a FakeReply nested in each row, g++ -O3 loses track of
  // which rows of the array were built and warns when it is destroyed.
  struct Reply {
    int status;
    const char* body;
    bool truncated = false;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::function<ActionResult()> call;
    std::string text;
    std::string err;  // empty: no error
  };
  const std::string failedRead = "Failed to read repsonse body";
  const Case cases[] = {
      {"action 200", {200, R"({"status":"Settings refreshed"})"},
       [&] { return client.ServiceRefresh(); }, "Settings refreshed", ""},
      {"action refusal is text only", {401, R"({"status":"Not authorized"})"},
       [&] { return client.ServiceRefresh(); }, "401: Not authorized", ""},
      {"action non-JSON body", {404, "404 page not found"},
       [&] { return client.ServiceRefresh(); }, "404: ", ""},
      {"action token refused", {401, ""}, [&] { return client.ServiceRefresh(); }, "401: ", ""},
      {"action unreadable body", {400, R"({"status":"x"})", true},
       [&] { return client.ServiceRefresh(); }, "400: " + failedRead, "*"},
      {"login 200", {200, R"({"status":"Authorized"})"},
       [&] { return client.ServiceLogin("u", "p"); }, "Authorized", ""},
      {"login refused", {401, R"({"status":"Not authorized"})"},
       [&] { return client.ServiceLogin("u", "p"); }, "401: Not authorized", ""},
      {"login unreadable body at 200", {200, R"({"status":"Authorized"})", true},
       [&] { return client.ServiceLogin("u", "p"); }, "200: " + failedRead, "*"},
      {"connect 200", {200, R"({"status":"Quellor Connected"})"},
       [&] { return client.ServiceServerConnect(); }, "Quellor Connected", ""},
      {"connect failure", {500, R"({"status":"Failed"})"},
       [&] { return client.ServiceServerConnect(); }, "500: Failed",
       "Received status 500 from Quellor management service. Failed"},
      {"connect token refused", {401, ""}, [&] { return client.ServiceServerConnect(); },
       "401: ", "Received status 401 from Quellor management service. "},
      {"connect unreadable body at 200", {200, "{}", true},
       [&] { return client.ServiceServerConnect(); }, failedRead, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"GET /settings/refresh", "POST /auth", "PUT /connect"}) {
      service.On(key, FakeReply{c.reply.status, c.reply.body, c.reply.truncated});
    }
    const ActionResult r = c.call();
    EXPECT_EQ(r.text, c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
    } else {
      EXPECT_FALSE(r.err.ok());
      if (c.err != "*") {
        EXPECT_EQ(r.err.message(), c.err);
      }
    }
  }
}

TEST_F(ServiceClientTest, AnswersAreToldApartByTheirCodeNotTheirText) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool serverNotFound;
    bool notConnected;
    std::string refusal;
  };
  const Case cases[] = {
      {"failed look-up", 500,
       R"({"code":"server_lookup_failed","error":"Server not found in cached settings: x",)"
       R"("status":"Error looking up server"})",
       true, false, "Server not found in cached settings: x"},
      {"the look-up's text without its code", 500,
       R"({"error":"disk full","status":"Error looking up server"})", false, false,
       "Error looking up server: disk full"},
      {"the code under another text", 500, R"({"code":"server_lookup_failed","error":"gone","status":"Other words"})",
       true, false, "gone"},
      {"nothing up", 200, R"({"code":"not_connected","status":"Not connected"})", false, true, ""},
      {"the text of nothing up without its code", 200, R"({"status":"Not connected"})", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.On("PUT /servers/*", FakeReply{c.status, c.body});
    const ActionResult r = client.ServiceServerInstall("x", "y");
    EXPECT_EQ(r.serverNotFound(), c.serverNotFound);
    EXPECT_EQ(r.notConnected(), c.notConnected);
    EXPECT_EQ(r.refusal, c.refusal);
  }
}

TEST_F(ServiceClientTest, AuthStateByStatus) {
  const std::pair<int, std::string> cases[] = {
      {200, ""}, {401, "Unauthorized"}, {500, "General error"}, {404, "General error"}};
  for (const auto& [status, want] : cases) {
    service.On("GET /auth", status, R"({"status":"whatever"})");
    EXPECT_EQ(client.ServiceAuthState().message(), want) << status;
  }
}

TEST_F(ServiceClientTest, QueriesDecodeTheirRecords) {
  service.On("GET /settings/server", 200,
             R"({"Hostname":"de.example","Name":"Germany","Rank":-2,"Protocols":null})");
  auto server = client.ServiceSettingsServer();
  EXPECT_TRUE(server.err.ok());
  EXPECT_EQ(server.value.Name, "Germany");
  EXPECT_EQ(server.value.Rank, -2);

  service.On("GET /settings/server", 500, R"({"status":"Error looking up server"})");
  EXPECT_EQ(client.ServiceSettingsServer().err.message(), "Unauthorized");

  // A refusal is an error with the service's words, never a decoder's.
  service.On("GET /settings", 401, R"({"status":"Not authorized"})");
  auto settings = client.ServiceSettingsUser();
  EXPECT_EQ(settings.err.message(), "Not authorized");
  EXPECT_EQ(settings.value, accountsettings::Settings{});
  service.On("GET /settings/protocols", 401, R"({"status":"Not authorized"})");
  EXPECT_EQ(client.ServiceProtocols().err.message(), "Not authorized");
  service.On("GET /settings/servers", 200, R"({"Name":"not a list"})");
  EXPECT_EQ(client.ServiceServersList().err.message(), "quellorservice sent an answer quellor cannot read");

  service.On("GET /settings/protocol", 200, R"(["openvpn256"])");
  EXPECT_EQ(client.ServiceSettingsProtocol().value, "openvpn256");
  service.On("GET /settings/protocol", 200, "[]");
  auto none = client.ServiceSettingsProtocol();
  EXPECT_EQ(none.value, "");
  EXPECT_TRUE(none.err.ok());
  service.On("GET /settings/protocol", 401, R"({"status":"Not authorized"})");
  auto refused = client.ServiceSettingsProtocol();
  EXPECT_EQ(refused.value, "");
  EXPECT_FALSE(refused.err.ok());

  service.On("GET /settings/protocols", 200, R"(["pptp","openvpn256","scintra"])");
  EXPECT_EQ(client.ServiceProtocols().value,
            (std::vector<std::string>{"pptp", "openvpn256", "scintra"}));
  service.On("GET /settings/protocols", 401, R"({"status":"Not authorized"})");
  auto noList = client.ServiceProtocols();
  EXPECT_TRUE(noList.value.empty());
  EXPECT_FALSE(noList.err.ok());
}

TEST_F(ServiceClientTest, ServersListIsSortedByNameWithHostNamesAlongside) {
  service.On("GET /settings/servers", 200,
             R"([{"Name":"beta","Hostname":"b.example"},{"Name":"Alpha","Hostname":"A.example"},)"
             R"({"Name":"alpha","Hostname":"a.example"}])");
  const auto list = client.ServiceServersList();
  EXPECT_TRUE(list.err.ok());
  EXPECT_EQ(list.value, (std::vector<accountsettings::LocationName>{
                                {"A.example", "Alpha"}, {"a.example", "alpha"}, {"b.example", "beta"}}));

  // Only the two members shown are read: a fault in any other goes unseen.
  service.On("GET /settings/servers", 200,
             R"([{"Name":"b","Hostname":"b.example","Rank":1000,"Protocols":{}},{"Name":"a"}])");
  const auto shown = client.ServiceServersList();
  EXPECT_TRUE(shown.err.ok());
  EXPECT_EQ(shown.value, (std::vector<accountsettings::LocationName>{{"", "a"}, {"b.example", "b"}}));

  // A list that decodes with a fault keeps what was read, in the order it came.
  service.On("GET /settings/servers", 200,
             R"([{"Name":"b","Hostname":"b.example"},{"Name":"a","Hostname":5}])");
  const auto faulty = client.ServiceServersList();
  EXPECT_FALSE(faulty.err.ok());
  EXPECT_EQ(faulty.value,
            (std::vector<accountsettings::LocationName>{{"b.example", "b"}, {"", "a"}}));

  // No locations at all is answered with null.
  service.On("GET /settings/servers", 200, "null");
  const auto empty = client.ServiceServersList();
  EXPECT_TRUE(empty.err.ok());
  EXPECT_TRUE(empty.value.empty());

  service.On("GET /settings/servers", 401, R"({"status":"Not authorized"})");
  EXPECT_FALSE(client.ServiceServersList().err.ok());
}

TEST_F(ServiceClientTest, ServerNamesPairEachNameWithItsHostName) {
  service.On("GET /servers/names", 200, R"({"names":["Alpha","beta"],"hostnames":["A.example","b.example"]})");
  const auto names = client.ServiceServerNames();
  EXPECT_TRUE(names.err.ok());
  EXPECT_EQ(names.value, (std::vector<accountsettings::LocationName>{{"A.example", "Alpha"}, {"b.example", "beta"}}));
  for (const char* unreadable : {R"({"names":["Alpha"],"hostnames":[]})", R"([{"Name":"Alpha"}])"}) {
    service.On("GET /servers/names", 200, unreadable);
    const auto bad = client.ServiceServerNames();
    EXPECT_FALSE(bad.err.ok()) << unreadable;
    EXPECT_TRUE(bad.value.empty()) << unreadable;
  }
  service.On("GET /servers/names", 401, R"({"status":"Not authorized"})");
  EXPECT_FALSE(client.ServiceServerNames().err.ok());
}

TEST(ServiceClientDownTest, EveryCallReportsTheTransportErrorWithEmptyValues) {
  int port;
  {
    FakeService gone;
    port = gone.port();
  }
  ServiceClient client(ServiceAddress{"127.0.0.1", port}, fixedHost("h"));
  const std::string unreachable =
      "quellorservice is not running (no answer on 127.0.0.1:" + std::to_string(port) + ")";
  EXPECT_EQ(client.ServiceAuthState().message(), unreachable);
  EXPECT_TRUE(client.ServiceAuthState().IsNoAnswer());
  for (const ActionResult& r :
       {client.ServiceLogin("u", "p"), client.ServiceLogout(), client.ServiceRefresh(),
        client.ServiceServerInstall("a", "b"), client.ServiceServerConnect(),
        client.ServiceServerDisconnect()}) {
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.err.message(), unreachable);
    EXPECT_FALSE(r.answered());
  }
  EXPECT_TRUE(client.ServiceConnectionState().err.IsNoAnswer());
  EXPECT_FALSE(client.ServiceSettingsUser().err.ok());
  EXPECT_FALSE(client.ServiceSettingsServer().err.ok());
  EXPECT_FALSE(client.ServiceSettingsProtocol().err.ok());
  EXPECT_FALSE(client.ServiceProtocols().err.ok());
  EXPECT_FALSE(client.ServiceServersList().err.ok());
}

}  // namespace
}  // namespace quellor::serviceclient
