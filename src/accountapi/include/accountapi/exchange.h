// What the service and the helper program that makes the account API
// exchange share: the request's header lines and their check, the
// endpoint and its limits, the answer, and the form in which request and
// answer travel between the two.
//
// The service starts the helper (quellor-account) with no arguments and
// writes the request to its standard input, so the credentials never show
// in an argument list or an environment. The helper writes the answer to
// its standard output and ends with status 0; any other status means it
// could not read its request (it then says why on standard error).
// Both directions are a sequence of fields, each
//   KEY SP LENGTH LF VALUE LF
// KEY a word, LENGTH the decimal byte count of VALUE, VALUE any bytes.
// The request holds "url", "ca-file", "connect-ms", "total-ms" and a
// "header" field "Name:value" per header line in order; the answer holds
// "status" and "body", or "error-kind" and "error".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quellor::accountapi {

struct FetchLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds total{60'000};  // the whole exchange, redirects included
  // The helper program is killed this long after `total` has passed: its
  // own start, its libraries' and its answer's time.
  std::chrono::milliseconds helperGrace{5'000};
};

// An answer body larger than this is a read failure.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// The request's header lines, name and value, in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// An error when a header value holds CR, LF or NUL: such a value would end
// its header early and start another one, so nothing may be sent.
Error CheckHeaders(const Headers& headers);

// What one exchange gave: the answer's status and body. An exchange that
// got no usable answer fails instead.
struct Answer {
  long status = 0;
  std::string body;
};

// The exchange's address and bounds, the same for every call.
struct Endpoint {
  std::string url;     // the base URL with "/settings" appended
  std::string caFile;  // tests only; when set, it is the only trusted authority
  FetchLimits limits;
  // The mark the helper gives its sockets (SO_MARK), which the firewall
  // lets through where nothing else may pass; 0: none.
  std::uint32_t socketMark = 0;
};

inline constexpr const char* kHelperName = "quellor-account";

// The largest request the helper reads.
inline constexpr std::size_t kMaxHelperRequestBytes = 1u << 20;

std::string EncodeRequest(const Endpoint& endpoint, const Headers& headers);
Error DecodeRequest(std::string_view text, Endpoint& endpoint, Headers& headers);
std::string EncodeAnswer(const Result<Answer>& answer);
// An answer that cannot be read comes back as an internal error.
Result<Answer> DecodeAnswer(std::string_view text);

}  // namespace quellor::accountapi
