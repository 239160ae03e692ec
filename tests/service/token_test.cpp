#include "service_fixture.h"
#include "localapi/authtoken.h"

namespace quellor::service {
namespace {

using quellor::testing::Request;

class TokenTest : public ServiceFixture {};

TEST_F(TokenTest, HeaderValues) {
  writeProperties(R"({"Username": "ann"})");
  start();
  const std::string token = localapi::Md5B64("testhost");
  struct Case {
    std::vector<std::string> headers;
    int status;
    const char* logged;
  };
  const Case cases[] = {
      {{"Authorization: Token " + token}, 200, ""},
      {{"authorization: Token " + token}, 200, ""},  // header names ignore letter case
      {{"Authorization: Token " + token, "Authorization: Token wrong"}, 200, ""},
      {{"Authorization: Token wrong", "Authorization: Token " + token}, 401, "Authorization Failed"},
      {{}, 401, "No Auth Token submitted"},
      {{"Authorization: token " + token}, 401, "Authorization Failed"},
      {{"Authorization: Token  " + token}, 401, "Authorization Failed"},
      {{"Authorization: Bearer " + token}, 401, "Authorization Failed"},
      {{"Authorization: " + token}, 401, "Authorization Failed"},  // the scheme is required
      {{"Authorization: Token " + token + "x"}, 401, "Authorization Failed"},
      {{"Authorization: Token " + token.substr(0, 19)}, 401, "Authorization Failed"},
      {{"Authorization: Token"}, 401, "Authorization Failed"},
      {{"Authorization: Token "}, 401, "Authorization Failed"},
      {{"Authorization:"}, 401, "Authorization Failed"},
  };
  for (const Case& c : cases) {
    log_.str("");
    auto answer = Request(port_, "GET", "/auth", c.headers);
    SCOPED_TRACE(c.headers.empty() ? "no header" : c.headers.front());
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(answer.body, "");
      EXPECT_NE(log_.str().find(std::string("| ") + c.logged + "\n"), std::string::npos) << log_.str();
    } else {
      EXPECT_EQ(answer.body, R"({"status":"Authorized"})");
    }
  }
}

TEST_F(TokenTest, TokenFollowsTheHostName) {
  start();
  const std::string old = authHeader();
  // The running service is not restarted: it reads the host name at each request, so the old token
  // stops working at once.
  setHostname("renamed");
  EXPECT_EQ(Request(port_, "GET", "/auth", {old}).status, 401);
  auto fresh = Request(port_, "GET", "/auth", {authHeader()});
  // This 401 comes from the handler, since no properties were written and no user is stored. The
  // JSON body proves that the new token got through.
  EXPECT_EQ(fresh.status, 401);
  EXPECT_EQ(fresh.body, R"({"status":"Not authorized"})");
}

TEST_F(TokenTest, UnreadableHostNameIs500) {
  start();
  // Built while the name is still readable, because the fixture derives the token from the same
  // name that is emptied next.
  const std::string header = authHeader();
  setHostname("");
  auto answer = Request(port_, "GET", "/auth", {header});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_NE(log_.str().find("| Could not get authentication token: host name unreadable\n"),
            std::string::npos);
}

// Paths are matched before the token is checked; otherwise these requests would get 401. The
// trailing slash is likewise redirected without a token.
TEST_F(TokenTest, UndefinedPathsAnswer404WithoutAToken) {
  start();
  for (const char* path : {"/", "/nothing", "/auth/x"}) {
    auto answer = Request(port_, "GET", path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "404 page not found");
  }
  EXPECT_EQ(Request(port_, "GET", "/auth/").status, 301);
}

TEST_F(TokenTest, LoginStateFromTheStoredUserName) {
  struct Case {
    const char* file;
    int status;
  };
  // A name made only of white space counts as none, and that includes the no-break space U+00A0.
  for (const Case& c : {Case{R"({"Username": "ann"})", 200}, Case{R"({"Username": " \t "})", 401},
                        Case{R"({"Username": "\u00a0"})", 401}, Case{R"({"Password": "pw"})", 401}}) {
    writeProperties(c.file);
    start();
    auto answer = call("GET", "/auth");
    EXPECT_EQ(answer.status, c.status) << c.file;
    EXPECT_EQ(answer.body, c.status == 200 ? R"({"status":"Authorized"})" : R"({"status":"Not authorized"})");
    // Gives the next case a fresh directory and service. Ending on SetUp() leaves the fixture
    // whole for the TearDown() that the test framework runs itself.
    TearDown();
    SetUp();
  }
}

TEST_F(TokenTest, PropertiesFallBackToDefaultsSilently) {
  for (const char* text : {"", "{\"Port\": \"3747\"}", "[1"}) {
    writeProperties(text);
    Service svc(dependencies());
    svc.LoadProperties();
    EXPECT_EQ(svc.Properties(), properties::NewServiceProperties()) << text;
    EXPECT_EQ(svc.ListenAddress(), "127.0.0.1:3747");
    EXPECT_EQ(readProperties(), text);  // the file is not rewritten at start
  }
  writeProperties(R"({"IP": "", "Port": 0})");
  Service svc(dependencies());
  svc.LoadProperties();
  EXPECT_EQ(svc.ListenAddress(), ":0");
}

}  // namespace
}  // namespace quellor::service
