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

namespace {

int refuse(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", quellor::accountapi::kHelperName, why.c_str());
  return 2;
}

}  // namespace

int main() {
  using namespace quellor::accountapi;
  std::string request;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse("reading the request failed");
    }
    if (request.size() + static_cast<size_t>(n) > kMaxHelperRequestBytes) return refuse("request too large");
    request.append(buf, static_cast<size_t>(n));
  }
  Endpoint endpoint;
  Headers headers;
  if (quellor::Error err = DecodeRequest(request, endpoint, headers); !err.ok()) {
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
