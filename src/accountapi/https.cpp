#include "accountapi/https.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace quellor::accountapi {
namespace {

// Global set-up has to finish before the first handle is created; call_once makes threads that
// arrive together wait for it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  bool tooLarge = false;
};

// Gives each socket the exchange opens its mark before it connects; a
// socket that cannot carry it is not used.
int markSocket(void* user, curl_socket_t fd, curlsocktype) {
  const auto* mark = static_cast<const std::uint32_t*>(user);
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, mark, sizeof *mark) == 0 ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// curl calls this once for each piece that arrives. Returning a count other than the one offered
// aborts the transfer, and tooLarge lets HttpsGet give the real reason instead of a general write
// error.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  // Tested before appending, so the text never exceeds the limit. The pieces are already
  // decompressed, so a small compressed answer that expands too far is stopped too.
  if (body->text.size() + n > kMaxAnswerBytes) {
    body->tooLarge = true;
    return 0;  // makes the transfer fail
  }
  body->text.append(data, n);
  return n;
}

// curl sends "Name:" with nothing after it as no header at all; "Name;"
// is its way to send the header with an empty value.
std::string headerLine(std::string_view name, std::string_view value) {
  // An empty "X-TK-Agent" becomes "X-TK-Agent;", while "username" with "ann" becomes "username:
  // ann".
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

// One line, whatever curl put in its buffer.
std::string oneLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<Answer> failure(Error err) { return {{}, std::move(err)}; }

}  // namespace

Result<Answer> HttpsGet(const Endpoint& endpoint, const Headers& headers) {
  if (Error err = CheckHeaders(headers); !err.ok()) return failure(std::move(err));
  std::unique_ptr<curl_slist, CurlFree> list;
  for (const auto& [name, value] : headers) {
    curl_slist* next = curl_slist_append(list.get(), headerLine(name, value).c_str());
    if (next == nullptr) return failure(Error::Internal("out of memory building the request"));
    (void)list.release();
    list.reset(next);
  }

  initCurlOnce();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return failure(Error::Internal("cannot create an HTTP client"));
  CURL* c = curl.get();

  Body body;
  char errbuf[CURL_ERROR_SIZE] = {};
  const FetchLimits& limits = endpoint.limits;
  curl_easy_setopt(c, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quellorservice");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The credentials travel in headers: never follow a redirect to plain HTTP.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, endpoint.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // may be called from many threads
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  std::uint32_t mark = endpoint.socketMark;
  if (mark != 0) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, markSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &mark);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why;
    if (body.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      why = "answer body larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
    } else {
      why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return failure(Error::Unreachable(oneLine("Get \"" + endpoint.url + "\": " + why)));
  }

  Result<Answer> a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.value.status);
  a.value.body = std::move(body.text);
  return a;
}

}  // namespace quellor::accountapi
