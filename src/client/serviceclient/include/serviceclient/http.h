// One plain HTTP/1.1 exchange on a fresh connection, as the client needs it
// for the service on this host: a blocking socket to a numeric IPv4 or IPv6
// address, no proxy, no TLS, no redirects, no header of its own but Host
// and, when there is a body, Content-Length. The answer is read whole
// (Content-Length, chunked, or up to the close) and the connection closed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quellor::serviceclient::http {

struct Request {
  std::string method;
  std::string target;  // sent as it is: percent-encode before
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its Content-Length when set, also when empty.
  std::optional<std::string> body;
  // When set, a body that ends with the connection (no length, not
  // chunked) is handed here piece by piece as it arrives, in place of
  // being collected in the answer's body.
  std::function<void(std::string_view piece)> onBody = {};
  // When set, asked once the connection stands and before a byte is sent:
  // an error ends the exchange there, as the Exchange's `err`, with
  // `distrusted` set.
  std::function<Error()> beforeSending = {};
};

struct Limits {
  // Connecting only: the answer to a connect may take as long as
  // NetworkManager does.
  std::chrono::milliseconds connect{5000};
  // The whole exchange, from connecting to the last byte of the answer;
  // none when unset.
  std::optional<std::chrono::milliseconds> whole{};
};

struct Exchange {
  // The status line's code; 0 when none came.
  int status = 0;
  std::string body;
  // Without a status: why the request got no answer (Unreachable);
  // with one: why the body could not be read whole.
  Error err;
  // The connection was refused: nothing listens on the address.
  bool refused = false;
  // Request::beforeSending refused the program that took the connection.
  bool distrusted = false;
};

Exchange Send(const std::string& host, int port, const Request& request, Limits limits = {});

}  // namespace quellor::serviceclient::http
