#include "accountapi/accountapi.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "jsonform/jsonform.h"

namespace quellor::accountapi {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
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
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

bool sendable(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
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

FetchResult failure(LogSink& log, Error err) {
  log.Write("Error occured during settings Fetch(): " + text::Loggable(err.message()));
  FetchResult r;
  r.status = 400;
  r.err = std::move(err);
  return r;
}

}  // namespace

AccountApi::AccountApi(std::string baseUrl, LogSink& log, std::string caFile, FetchLimits limits)
    : log_(log), caFile_(std::move(caFile)), limits_(limits) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  url_ = std::move(baseUrl) + "/settings";
}

FetchResult AccountApi::Fetch(const std::string& username, const std::string& password,
                              const std::string& product, const std::string& productVersion,
                              const std::string& platform,
                              const std::string& platformDetails) const {
  log_.Write("Fetching settings for " + text::Loggable(username) + "\n");

  const std::pair<std::string_view, std::string_view> headers[] = {
      {"username", text::TrimSpace(username)},
      {"password", text::TrimSpace(password)},
      {"X-TK-PRODUCT", product},
      {"X-TK-PRODUCT-VERSION", productVersion},
      {"X-TK-PLATFORM", platform},
      {"X-TK-PLATFORM-VERSION", platformDetails},
      {"X-TK-Agent", ""},
  };
  std::unique_ptr<curl_slist, CurlFree> list;
  for (const auto& [name, value] : headers) {
    // A line break would end the header early and start another one.
    if (!sendable(value)) {
      return failure(log_, Error::InvalidInput("invalid value for header \"" + std::string(name) +
                                          "\": it holds a line break or NUL; nothing was sent"));
    }
    curl_slist* next = curl_slist_append(list.get(), headerLine(name, value).c_str());
    if (next == nullptr) return failure(log_, Error::Internal("out of memory building the request"));
    (void)list.release();
    list.reset(next);
  }

  initCurlOnce();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return failure(log_, Error::Internal("cannot create an HTTP client"));
  CURL* c = curl.get();

  Body body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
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
  if (!caFile_.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // called from many threads
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why;
    if (body.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      why = "answer body larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
    } else {
      why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return failure(log_, Error::Unreachable(oneLine("Get \"" + url_ + "\": " + why)));
  }

  FetchResult r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // A body that decodes only in part, or not at all, is used as far as it
  // goes; the callers judge the answer by its status and decodeErr.
  const size_t first = body.text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body.text[first] != '{') {
    r.decodeErr = Error::InvalidInput("answer body is not a JSON object");
  }
  if (Error err = jsonform::Read(body.text, r.settings); !err.ok() && r.decodeErr.ok()) r.decodeErr = err;
  return r;
}

}  // namespace quellor::accountapi
