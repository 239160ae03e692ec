// quellor-account: makes one account API exchange for quellorservice, so
// that the service itself loads no TLS stack. Reads the request from
// standard input and writes the answer to standard output
// (accountapi/exchange.h); it prints nothing else, the credentials least of
// all.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "accountapi/exchange.h"
#include "accountapi/https.h"
#include "common/file.h"

namespace {

int refuse(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", quellor::accountapi::kHelperName, why.c_str());
  return 2;
}

}  // namespace

int main() {
  using namespace quellor::accountapi;
  const quellor::Result<std::string> request =
      quellor::file::ReadAll(STDIN_FILENO, "standard input", kMaxHelperRequestBytes);
  if (!request.err.ok()) return refuse(request.err.message());
  Endpoint endpoint;
  Headers headers;
  if (quellor::Error err = DecodeRequest(request.value, endpoint, headers); !err.ok()) {
    return refuse("unreadable request: " + err.message());
  }
  const std::string answer = EncodeAnswer(HttpsGet(endpoint, headers));
  for (size_t done = 0; done < answer.size();) {
    ssize_t n = ::write(1, answer.data() + done, answer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  return 0;
}
