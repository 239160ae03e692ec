// Small records covering every member kind the JSON form supports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "jsonform/jsonform.h"

namespace quellor::jsonform::testing {

// Every member has a default, so a key left out of the JSON text leaves a predictable value to
// compare against.
struct Inner {
  bool On = false;
  std::string Tag;

  friend bool operator==(const Inner&, const Inner&) = default;
  // Write puts keys out in the order of this tuple, so reordering it breaks the exact texts
  // expected in write_test.cpp.
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("On", &Inner::On), Field("Tag", &Inner::Tag));
  }
};

struct Outer {
  std::string Name;
  // Eight bits wide, so 128 and -129 are well-formed integers that still do not fit.
  std::int8_t Rank = 0;
  std::int64_t Count = 0;
  float Lat = 0;
  Inner Sub;
  // Absent writes as null and present but empty as [], which a plain vector could not tell apart.
  std::optional<std::vector<std::string>> Words;
  std::optional<std::vector<Inner>> Items;
  std::map<std::string, std::string> Status;

  friend bool operator==(const Outer&, const Outer&) = default;
  static constexpr auto jsonFields() {
    using O = Outer;
    return std::make_tuple(Field("Name", &O::Name), Field("Rank", &O::Rank),
                           Field("Count", &O::Count), Field("Lat", &O::Lat), Field("Sub", &O::Sub),
                           Field("Words", &O::Words), Field("Items", &O::Items),
                           Field("Status", &O::Status));
  }
};

}  // namespace quellor::jsonform::testing
