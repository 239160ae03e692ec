// The JSON form of every record the system reads or writes: one writer and
// one reader, both driven by the record's field list.
//
// A record describes itself with a static member function
//
//   static constexpr auto jsonFields() {
//     return std::make_tuple(jsonform::Field("Name", &Rec::Name), ...);
//   }
//
// listing its fields in declaration order, keyed by their names. Member
// types: bool, std::string, std::int8_t, std::int64_t, float, described
// records, and lists as std::optional<std::vector<T>> (nullopt is the absent
// list, written as null; an empty vector is written as []). Status objects
// are std::map<std::string, std::string> (members sorted by key).
//
// Writing: every field in order; Compact for answers, Indented (four
// spaces, no trailing newline) for the properties file. Strings escape
// quote, backslash, \n \r \t, other controls as \u00xx, < > & as \u003c
// \u003e \u0026, U+2028/U+2029, and each invalid UTF-8 byte as \ufffd.
// Floats are the shortest decimal that reads back as the same 32-bit value.
//
// Reading: a key fills the field of that exact name, else the first field
// equal under simple case folding; unknown keys are skipped; null leaves a
// scalar or record unchanged and makes a list absent; a value of the wrong
// kind or out of range (a string beyond its field's bound too) leaves its
// field unchanged and reading goes on, the
// first such problem is returned at the end, as a partly invalid input;
// text that is not JSON, or whose top-level value is not of the value's
// kind (null for a record too), changes nothing and returns an invalid
// input. Floats round from their decimal text straight to 32 bits; a
// repeated key: the later one wins. A list read from an array is built
// afresh, each element starting empty. Bytes that are not valid UTF-8 read
// as U+FFFD, and so does each \u escape of a surrogate that is not half of
// a high-low pair. A float field keeps the sign of -0. Status objects take
// members into the map they already hold; null empties them.
//
// Top-level values may also be a std::string, a std::vector of strings or
// of records, or a status object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quellor::jsonform {

enum class Layout { Compact, Indented };

template <class Rec, class Member>
struct Field {
  // `bound` (0: none) limits the bytes of a string field, or of each
  // string of a list: a longer one is out of range.
  constexpr Field(std::string_view n, Member Rec::*m, std::size_t bound = 0)
      : name(n), member(m), maxBytes(bound) {}
  std::string_view name;
  Member Rec::*member;
  std::size_t maxBytes;
};

// Encodes `value` (a described record, list, string, status object, ...).
template <class T>
std::string Write(const T& value, Layout layout = Layout::Compact);

// Decodes `text` into `value` by the rules above.
template <class T>
Error Read(std::string_view text, T& value);

}  // namespace quellor::jsonform

#include "jsonform/jsonform_impl.h"  // template definitions
