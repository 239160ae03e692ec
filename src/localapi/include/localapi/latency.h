// The round trips as GET /servers/latency answers them, shared by the
// service that measures and the client that shows them: one object per
// location, in the order of the server list (by name):
// {"name", "hostname", "ip", "protocols": [the system's names],
//  "measured": whether a measure is kept, "answered": whether it answered
//  within the limit, "ms": its round trip in milliseconds (0 without an
//  answer), "at": when it was measured, in seconds since 1970 (0: never)}.
// A measure's time rather than its age keeps the answer the same while
// nothing is measured again, so that the service can send it as written.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

// What the client shows for a location measured without an answer.
inline constexpr const char* kNoAnswer = "no answer";

struct LatencyJson {
  std::string Name;
  std::string Hostname;
  std::string Ip;
  std::vector<std::string> Protocols;
  bool Measured = false;
  bool Answered = false;
  std::int64_t Ms = 0;
  std::int64_t At = 0;

  friend bool operator==(const LatencyJson&, const LatencyJson&) = default;

  static constexpr auto jsonFields() {
    using L = LatencyJson;
    using jsonform::Field;
    return std::make_tuple(Field("name", &L::Name), Field("hostname", &L::Hostname), Field("ip", &L::Ip),
                           Field("protocols", &L::Protocols), Field("measured", &L::Measured),
                           Field("answered", &L::Answered), Field("ms", &L::Ms), Field("at", &L::At));
  }
};

}  // namespace quellor::localapi
