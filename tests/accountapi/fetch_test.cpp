// Every case runs against both transports: the exchange in this process
// and the helper program the service uses, which must give the same
// results, texts and log lines.
#include "accountapi/helper.h"
#include "accountapi/inprocess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/text.h"
#include "process/runner.h"
#include "test_account_api.h"

using namespace std::chrono_literals;
using nlohmann::json;
using quellor::accountapi::AccountApi;
using quellor::accountapi::FetchLimits;
using quellor::accountapi::FetchResult;
using quellor::accountapi::kMaxAnswerBytes;
using quellor::accountsettings::Settings;
using quellor::testsupport::TestAccountApi;

namespace {

const std::string kFailureLine = "Error occured during settings Fetch(): ";

enum class Transport { InProcess, Helper };

const char* nameOf(Transport t) { return t == Transport::InProcess ? "InProcess" : "Helper"; }
void PrintTo(Transport t, std::ostream* out) { *out << nameOf(t); }

class FetchTest : public ::testing::TestWithParam<Transport> {
 protected:
  std::unique_ptr<AccountApi> make(const std::string& url, const std::string& caFile, FetchLimits limits = {}) {
    if (GetParam() == Transport::InProcess) {
      return std::make_unique<quellor::accountapi::HttpsAccountApi>(url, log_, caFile, limits);
    }
    return std::make_unique<quellor::accountapi::HelperAccountApi>(QUELLOR_ACCOUNT_HELPER, runner_, url, log_,
                                                                   caFile, limits);
  }

  // Fetches with the product values the service uses; returns what was
  // written to the log in `out`.
  FetchResult fetch(const AccountApi& api, const std::string& user, const std::string& pass, std::string& out) {
    logText_.str("");
    FetchResult r = api.Fetch(user, pass, "Quellor", "1.8", "linux", "Ubuntu - 18");
    out = logText_.str();
    return r;
  }

  // The failure path: 400, an error, empty settings, and the error printed
  // after the first line with no line break after it. The user name is
  // printed escaped, so it cannot add a line.
  static void expectFailure(const FetchResult& r, const std::string& out, const std::string& user) {
    EXPECT_EQ(r.status, 400);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.message().find('\n'), std::string::npos);
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_EQ(out, "Fetching settings for " + quellor::text::Loggable(user) + "\n" + kFailureLine + r.err.message());
  }

  TestAccountApi server_;
  std::ostringstream logText_;
  quellor::LogSink log_{logText_};
  quellor::process::ProcessRunner runner_;
};

INSTANTIATE_TEST_SUITE_P(Transports, FetchTest, ::testing::Values(Transport::InProcess, Transport::Helper),
                         [](const auto& param) { return std::string(nameOf(param.param)); });

TEST_P(FetchTest, SendsTrimmedCredentialsAndProductHeaders) {
  server_.Answer(200, R"({"UserId":"u-1","Vpn":{"AccountLevel":"pro"}})");
  auto api = make(server_.Url(), server_.CaFile());
  std::string out;
  FetchResult r = fetch(*api, "  bob  ", "\u00a0 s3cret pass\t\n", out);

  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.settings.UserId, "u-1");
  EXPECT_EQ(r.settings.Vpn.AccountLevel, "pro");
  EXPECT_EQ(out, "Fetching settings for   bob  \n");  // the name as given

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.path, "/settings");
  EXPECT_EQ(q.Header("username"), "bob");
  EXPECT_EQ(q.Header("password"), "s3cret pass");
  EXPECT_EQ(q.Header("X-TK-PRODUCT"), "Quellor");
  EXPECT_EQ(q.Header("X-TK-PRODUCT-VERSION"), "1.8");
  EXPECT_EQ(q.Header("X-TK-PLATFORM"), "linux");
  EXPECT_EQ(q.Header("X-TK-PLATFORM-VERSION"), "Ubuntu - 18");
  EXPECT_EQ(q.Header("X-TK-Agent"), "");
}

TEST_P(FetchTest, EmptyValuesAreSentAsEmptyHeaders) {
  FetchResult r = make(server_.Url(), server_.CaFile())->Fetch("bob", "   ", "", "1.8", "linux", "");
  ASSERT_TRUE(r.err.ok()) << r.err.message();

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("password"), "");
  EXPECT_EQ(requests[0].Header("X-TK-PRODUCT"), "");
  EXPECT_EQ(requests[0].Header("X-TK-PLATFORM-VERSION"), "");
}

// Any answer is decoded and returned with its status; none is an error.
// The decoding's own error tells a body that holds no settings object from
// one with a field the rules leave out.
TEST_P(FetchTest, ReturnsEveryAnswerWithItsStatus) {
  using Kind = quellor::Error::Kind;
  struct Case {
    int status;
    std::string body;
    std::string userId;  // what the body decodes to
    Kind decoded;
  } cases[] = {
      {200, R"({"UserId":"u-1"})", "u-1", Kind::kOk},
      {401, R"({"UserId":"refused"})", "refused", Kind::kOk},
      {200, "plain words, not JSON", "", Kind::kInvalidInput},
      {500, "", "", Kind::kInvalidInput},
      {200, "null", "", Kind::kInvalidInput},
      {200, R"(["u-1"])", "", Kind::kInvalidInput},
      {200, R"({"Realm":"not a number","UserId":"u-2"})", "u-2", Kind::kPartlyInvalid},
  };
  auto api = make(server_.Url(), server_.CaFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Answer(c.status, c.body);
    std::string out;
    FetchResult r = fetch(*api, "bob", "pw", out);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.status, c.status);
    Settings want;
    want.UserId = c.userId;
    EXPECT_EQ(r.settings, want);
    EXPECT_EQ(r.decodeErr.kind(), c.decoded) << r.decodeErr.message();
    EXPECT_EQ(out, "Fetching settings for bob\n");
  }
}

TEST_P(FetchTest, FollowsRedirectsOverHttpsOnly) {
  auto api = make(server_.Url(), server_.CaFile());
  server_.Queue({{"status", 302}, {"headers", {{"Location", "/moved"}}}});
  server_.Queue({{"status", 200}, {"body", R"({"UserId":"moved"})"}});
  std::string out;
  FetchResult r = fetch(*api, "bob", "pw", out);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.settings.UserId, "moved");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_EQ(requests[1].Header("username"), "bob");

  // A redirect to plain HTTP would carry the password in clear.
  std::string plain = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/settings";
  server_.Queue({{"status", 302}, {"headers", {{"Location", plain}}}});
  r = fetch(*api, "bob", "pw", out);
  expectFailure(r, out, "bob");
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_P(FetchTest, NoUsableAnswerTakesTheFailurePath) {
  // Nothing listens on port 1 of the loopback address.
  std::string closed = "https://127.0.0.1:1";
  // The whole exchange is limited to 3 s, and the server waits a minute
  // before it answers. The connect limit is generous so that a slow TLS
  // handshake on a busy machine cannot take the other path.
  const FetchLimits quick{60'000ms, 3000ms};
  // A listener that never accepts: the kernel completes the TCP handshake,
  // the TLS handshake never starts.
  int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(mute, 8), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string muteUrl = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    const char* what;
    std::unique_ptr<AccountApi> api;
    json answer;
    const char* expectInError;
  } cases[] = {
      {"unreachable host", make(closed, server_.CaFile()), json::object(), "127.0.0.1"},
      {"certificate from an unknown CA", make(server_.Url(), server_.OtherCaFile()), json::object(),
       "certificate"},
      {"slow server", make(server_.Url(), server_.CaFile(), quick), {{"status", 200}, {"delay", 60}},
       "timed out"},
      {"no handshake within the connect limit", make(muteUrl, server_.CaFile(), FetchLimits{500ms, 600'000ms}),
       json::object(), "timeout"},
      {"body over the cap, length announced", make(server_.Url(), server_.CaFile()),
       {{"status", 200}, {"body_bytes", kMaxAnswerBytes + 1}}, "larger than 16 MiB"},
      {"body over the cap, length unknown", make(server_.Url(), server_.CaFile()),
       {{"status", 200}, {"body_bytes", kMaxAnswerBytes + 1}, {"no_length", true}},
       "larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.Answer(c.answer);
    std::string out;
    FetchResult r = fetch(*c.api, "bob", "pw", out);
    expectFailure(r, out, "bob");
    EXPECT_TRUE(r.err.IsUnreachable()) << r.err.message();
    EXPECT_NE(r.err.message().find(c.expectInError), std::string::npos) << r.err.message();
  }
  ::close(mute);
}

TEST_P(FetchTest, BodyAtTheCapIsRead) {
  server_.Answer({{"status", 200}, {"body_bytes", kMaxAnswerBytes}, {"no_length", true}});
  std::string out;
  FetchResult r = fetch(*make(server_.Url(), server_.CaFile()), "bob", "pw", out);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.status, 200);
}

// A line break in a header value would end that header and start another.
TEST_P(FetchTest, CredentialsWithLineBreaksAreNeverSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"bob\r\nX-Injected: 1", "pw"},
      {"bob", "pw\nX-Injected: 1"},
      {"bob", std::string("pw\0tail", 7)},
      {"bo\rb", "pw"},
  };
  auto api = make(server_.Url(), server_.CaFile());
  for (const auto& [user, pass] : cases) {
    SCOPED_TRACE(user + "/" + pass);
    std::string out;
    FetchResult r = fetch(*api, user, pass, out);
    expectFailure(r, out, user);
    EXPECT_TRUE(r.err.IsInvalidInput()) << r.err.message();
    EXPECT_EQ(r.err.message().find("pw"), std::string::npos);  // no secret in the message
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_P(FetchTest, ConcurrentCallsKeepTheirOwnAnswers) {
  server_.Answer({{"status", 200}, {"body", R"({"UserId":"ann"})"}, {"delay", 0.3}}, "ann");
  server_.Answer({{"status", 401}, {"body", R"({"UserId":"ben"})"}, {"delay", 0.3}}, "ben");
  auto api = make(server_.Url(), server_.CaFile());
  FetchResult a, b;
  std::thread t([&] { a = api->Fetch("ann", "pw", "Quellor", "1.8", "linux", "x"); });
  b = api->Fetch("ben", "pw", "Quellor", "1.8", "linux", "x");
  t.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.settings.UserId, "ann");
  EXPECT_EQ(b.status, 401);
  EXPECT_EQ(b.settings.UserId, "ben");
}

}  // namespace
