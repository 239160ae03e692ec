// The service's side of the helper program: the form request and answer
// travel in, and what the service makes of a helper that fails.
#include "accountapi/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "process/runner.h"

namespace quellor::accountapi {
namespace {

using namespace std::chrono_literals;

TEST(HelperForm, RequestAndAnswerComeBackAsTheyWere) {
  const Endpoint endpoint{"https://api.example/settings", "/tmp/ca file.pem", {1500ms, 2500ms}, 0x41434354};
  // Values of every byte, the separators of the form among them: the
  // service checks the headers, the form carries whatever it is given.
  const Headers headers = {{"username", "bob 12\nheader 3\n"}, {"password", std::string("p\0w:x\r", 6)},
                           {"X-TK-Agent", ""}};
  Endpoint gotEndpoint;
  Headers gotHeaders;
  ASSERT_TRUE(DecodeRequest(EncodeRequest(endpoint, headers), gotEndpoint, gotHeaders).ok());
  EXPECT_EQ(gotEndpoint.url, endpoint.url);
  EXPECT_EQ(gotEndpoint.caFile, endpoint.caFile);
  EXPECT_EQ(gotEndpoint.limits.connect, 1500ms);
  EXPECT_EQ(gotEndpoint.limits.total, 2500ms);
  EXPECT_EQ(gotEndpoint.socketMark, 0x41434354u);
  EXPECT_EQ(gotHeaders, headers);

  Result<Answer> ok{{401, std::string("{\"a\":1}\nstatus 3\n\0", 19)}, {}};
  Result<Answer> got = DecodeAnswer(EncodeAnswer(ok));
  EXPECT_TRUE(got.err.ok()) << got.err.message();
  EXPECT_EQ(got.value.status, 401);
  EXPECT_EQ(got.value.body, ok.value.body);

  for (const Error& err : {Error::Unreachable("Get \"u\": timed out"), Error::InvalidInput("bad header"),
                           Error::Internal("out of memory")}) {
    got = DecodeAnswer(EncodeAnswer(Result<Answer>{{}, err}));
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.value.status, 0);
  }
}

TEST(HelperForm, MalformedTextIsRefused) {
  const std::string cases[] = {
      "url 3\nabc",               // the value's end is missing
      "url 4\nabc\n",             // shorter than announced
      "url 2\nabc\n",             // longer than announced
      "url x\nab\n",              // no length
      "url -1\n\n",               // a negative length
      "url 99999999999999999999\n",
      "url 3\nabc\nextra",        // something after the last field
      "url 1\nu!url 1\nu\n",      // a value not followed by its line break
      " 3\nabc\n",                // no key
      "url 1\nu\nconnect-ms 2\n-5\n",
      "url 1\nu\nheader 5\nnoval\n",  // a header without a colon
      "url 1\nu\nother 1\nx\n",
      "ca-file 0\n\n",            // no url
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Endpoint endpoint;
    Headers headers;
    EXPECT_TRUE(DecodeRequest(text, endpoint, headers).IsInvalidInput());
  }
  const std::string answers[] = {"", "status 3\n200\n", "body 2\n{}\n", "status 3\n2x0\nbody 0\n\n",
                                 "status 3\n200\nbody 9\n{}\n", "error-kind 11\nunreachable\n",
                                 "status 3\n200!body 2\n{}\n"};
  for (const std::string& text : answers) {
    SCOPED_TRACE(text);
    Result<Answer> a = DecodeAnswer(text);
    EXPECT_TRUE(a.err.IsInternal());
    EXPECT_EQ(a.err.message().rfind("quellor-account: unreadable answer: ", 0), 0u) << a.err.message();
  }
}

// Stand-ins for the helper program: shell scripts in a scratch folder.
class HelperRun : public ::testing::Test {
 protected:

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    return path;
  }

  FetchResult fetch(const std::string& helper, FetchLimits limits = {}) {
    logText_.str("");
    HelperAccountApi api(helper, runner_, "https://api.example", log_, "", limits);
    return api.Fetch("bob", "s3cret", "Quellor", "1.8", "linux", "x");
  }

  testsupport::TempDir temp_{"helper-test"};
  const std::filesystem::path dir_ = temp_.path();
  process::ProcessRunner runner_;
  std::ostringstream logText_;
  LogSink log_{logText_};
};

TEST_F(HelperRun, CredentialsTravelOnStandardInputOnly) {
  const std::string d = dir_.string();
  const std::string helper = script("quellor-account", "cat >'" + d + "/request'\necho \"$#\" >'" + d + "/argc'\n" +
                                    "tr '\\0' '\\n' </proc/$$/environ >'" + d + "/environ'\n" +
                                    "printf 'status 3\\n200\\nbody 16\\n{\"UserId\":\"u-1\"}\\n'\n");
  FetchResult r = fetch(helper);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.settings.UserId, "u-1");

  auto read = [&](const char* name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("argc"), "0\n");
  EXPECT_EQ(read("environ").find("s3cret"), std::string::npos);
  Endpoint endpoint;
  Headers headers;
  ASSERT_TRUE(DecodeRequest(read("request"), endpoint, headers).ok());
  EXPECT_EQ(endpoint.url, "https://api.example/settings");
  ASSERT_GE(headers.size(), 2u);
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>("password", "s3cret")));
}

// A helper that fails is no answer: the failure path, with a text that
// says what happened and keeps the kind the service judges by.
TEST_F(HelperRun, AHelperThatFailsIsNoAnswer) {
  struct Case {
    const char* what;
    std::string helper;
    FetchLimits limits;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {"missing", (dir_ / "absent").string(), {}, Error::Kind::kNotFound,
       "fork/exec " + (dir_ / "absent").string() + ": no such file or directory"},
      {"unknown folder", "", {}, Error::Kind::kNotFound,
       "quellor-account: the program's own folder is unknown"},
      {"refuses its request", script("refuses", "cat >/dev/null; echo 'quellor-account: unreadable request: x' >&2; exit 2"),
       {}, Error::Kind::kToolFailed,
       "quellor-account: exit status 2: quellor-account: unreadable request: x"},
      {"hangs", script("hangs", "exec sleep 60"), {1000ms, 200ms, 300ms}, Error::Kind::kUnreachable,
       "quellor-account: no answer in 0.5 s"},
      {"answers nonsense", script("nonsense", "echo hello"), {}, Error::Kind::kInternal,
       "quellor-account: unreadable answer: malformed field head"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FetchResult r = fetch(c.helper, c.limits);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.err.kind(), c.kind);
    EXPECT_EQ(r.err.message(), c.message);
    EXPECT_EQ(logText_.str(), "Fetching settings for bob\nError occured during settings Fetch(): " + c.message);
  }
}

}  // namespace
}  // namespace quellor::accountapi
