// Split tunnelling as GET /split answers it, shared by the service that
// writes it and the client that reads it:
//   {"programs": [{"pid": 4242, "user": "ada", "command": "firefox"}],
//    "subnets": ["192.0.2.0/24"]}
// The programs are those excluded that are still alive, by PID; the
// subnets in their canonical form. Also the words both sides use for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "jsonform/jsonform.h"

namespace quellor::localapi {

struct SplitProgramJson {
  std::int64_t Pid = 0;
  std::string User;
  std::string Command;

  static constexpr auto jsonFields() {
    using P = SplitProgramJson;
    return std::make_tuple(jsonform::Field("pid", &P::Pid), jsonform::Field("user", &P::User),
                           jsonform::Field("command", &P::Command));
  }
};

struct SplitJson {
  std::optional<std::vector<SplitProgramJson>> Programs = std::vector<SplitProgramJson>{};
  std::optional<std::vector<std::string>> Subnets = std::vector<std::string>{};

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonform::Field("programs", &SplitJson::Programs),
                           jsonform::Field("subnets", &SplitJson::Subnets));
  }
  bool Empty() const { return (!Programs || Programs->empty()) && (!Subnets || Subnets->empty()); }
};

// The answers of the changes.
inline constexpr const char* kSplitProgramOut = "Process outside the tunnel";
inline constexpr const char* kSplitProgramBack = "Process back in the tunnel";
inline constexpr const char* kSplitSubnetOut = "Subnet outside the tunnel";
inline constexpr const char* kSplitSubnetBack = "Subnet back in the tunnel";

}  // namespace quellor::localapi
