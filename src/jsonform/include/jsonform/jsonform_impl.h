// Template half of the JSON form. The writer walks a value's type at compile
// time; the reader binds JSON events to fields through small per-type
// tables of function pointers, so the event loop itself (jsonform_read.cpp)
// is written once and knows nothing about the records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quellor::jsonform::detail {

// ---------------------------------------------------------------- types

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

template <class T>
struct IsOptionalVector : std::false_type {};
template <class E>
struct IsOptionalVector<std::optional<std::vector<E>>> : std::true_type {};

template <class T>
concept StringMap = std::is_same_v<T, std::map<std::string, std::string>>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class Rec>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Rec::jsonFields())>;

template <class Rec, std::size_t I>
using FieldType = std::remove_cvref_t<decltype(std::declval<Rec&>().*
                                               (std::get<I>(Rec::jsonFields()).member))>;

// ---------------------------------------------------------------- writer

// Appends `s` as a JSON string literal (quotes included).
void AppendString(std::string& out, std::string_view s);
// Appends the shortest decimal that reads back as `f`; null when not finite.
void AppendFloat32(std::string& out, float f);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

struct Writer {
  std::string out;
  bool indented = false;
  int level = 0;

  void Newline() {
    if (!indented) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 4, ' ');
  }
  void Colon() {
    out.push_back(':');
    if (indented) out.push_back(' ');
  }
};

template <class T>
void WriteValue(Writer& w, const T& v);

template <class Rec, std::size_t... I>
void WriteFields(Writer& w, const Rec& rec, std::index_sequence<I...>) {
  constexpr auto fields = Rec::jsonFields();
  (
      [&] {
        if constexpr (I > 0) w.out.push_back(',');
        w.Newline();
        constexpr std::string_view name = std::get<I>(fields).name;
        w.out.push_back('"');
        w.out.append(name);  // field names are plain identifiers
        w.out.push_back('"');
        w.Colon();
        WriteValue(w, rec.*(std::get<I>(fields).member));
      }(),
      ...);
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(w.out, v);
  } else if constexpr (std::is_same_v<T, float>) {
    AppendFloat32(w.out, v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendInt(w.out, static_cast<std::int64_t>(v));
    } else {
      AppendUint(w.out, static_cast<std::uint64_t>(v));
    }
  } else if constexpr (Record<T>) {
    constexpr std::size_t n = kFieldCount<T>;
    if constexpr (n == 0) {
      w.out.append("{}");
    } else {
      w.out.push_back('{');
      ++w.level;
      WriteFields(w, v, std::make_index_sequence<n>{});
      --w.level;
      w.Newline();
      w.out.push_back('}');
    }
  } else if constexpr (IsOptionalVector<T>::value) {
    if (!v) {
      w.out.append("null");
    } else {
      WriteValue(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      w.out.append("[]");
      return;
    }
    w.out.push_back('[');
    ++w.level;
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.out.push_back(',');
      first = false;
      w.Newline();
      WriteValue(w, e);
    }
    --w.level;
    w.Newline();
    w.out.push_back(']');
  } else if constexpr (StringMap<T>) {
    if (v.empty()) {
      w.out.append("{}");
      return;
    }
    w.out.push_back('{');
    ++w.level;
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) w.out.push_back(',');
      first = false;
      w.Newline();
      AppendString(w.out, key);
      w.Colon();
      AppendString(w.out, value);
    }
    --w.level;
    w.Newline();
    w.out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---------------------------------------------------------------- reader

enum class EventKind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Object, Array };

// One JSON value as the parser reports it; Object and Array mark the start
// of a container whose members follow as further events.
struct Event {
  EventKind kind = EventKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  bool minusZero = false;          // Integer events written "-0"
  std::uint64_t unsignedValue = 0;
  double real = 0;
  std::string_view raw;            // the number's text, Float events
  std::string* string = nullptr;   // String events; may be moved from
};

class Decoder;

// How a value of one C++ type takes an event.
struct TypeOps {
  void (*take)(Decoder&, void* target, std::string_view field, const Event&, std::size_t maxBytes);
  std::string_view typeName;  // for error texts
};

// Where the next value goes: a target, its type, the field's name and the
// bound of its strings (0: none).
struct Slot {
  const TypeOps* ops = nullptr;
  void* target = nullptr;
  std::string_view field;
  std::size_t maxBytes = 0;
};

// Resolves a member key of an object to the slot that takes its value.
using MemberFn = Slot (*)(void* target, std::string& key);
// Appends a fresh element to a list and returns its slot.
using AppendFn = Slot (*)(void* target, std::string_view field, std::size_t maxBytes);

// The event loop's state: a stack of open containers. Type handlers call
// back into it to open containers and to report problems.
class Decoder {
 public:
  explicit Decoder(Slot root) : root_(root) {}

  void OpenObject(void* target, MemberFn member, std::string_view field);
  void OpenArray(void* target, AppendFn append, std::string_view field, std::size_t maxBytes);
  // Whether the value being read is the text's top-level value.
  bool AtTop() const { return stack_.empty(); }
  // The value of `e` does not suit the field: report it and, for a
  // container, skip everything inside.
  void Mismatch(const Event& e, std::string_view field, std::string_view typeName);
  // Reports a problem with the value being read (only the first one is
  // kept): an invalid input at the top level, where nothing is read, and
  // a partly invalid one below it, where the rest is.
  void Problem(std::string message);
  // Skips the container whose start is `e`.
  void Skip(const Event& e);

  // Event entry points (called by the parser adapter).
  void Value(const Event& e);
  void Key(std::string& key);
  void End();

  // The first problem met, if any.
  Error TakeProblem() { return std::move(problem_); }

 private:
  enum class FrameKind : std::uint8_t { Object, Array, Skip };
  struct Frame {
    FrameKind kind;
    void* target;
    MemberFn member;
    AppendFn append;
    std::string_view field;
    Slot pending;
    std::size_t depth;
    std::size_t maxBytes;  // of the elements of an array
  };
  Slot root_;
  std::vector<Frame> stack_;
  Error problem_;
};

// Runs the parser over `text`. `fresh` returns the root slot over a working
// copy of the caller's value (it may be called again when the text must be
// read a second time); `commit` moves the working copy into place. Nothing
// is committed when the text is not JSON.
Error Decode(std::string_view text, void* ctx, Slot (*fresh)(void*), void (*commit)(void*));

// Reports a number that does not fit its field: out of range, or (for an
// integer field) written with a fraction or exponent.
void NumberProblem(Decoder& d, std::string_view field, std::string_view typeName, bool fractional);
// Reports a string longer than its field's bound.
void LengthProblem(Decoder& d, std::string_view field, std::size_t size, std::size_t maxBytes);
// Reads a float event's text straight to 32 bits; false when beyond range.
bool ParseFloat32(std::string_view raw, double approx, float& out);

template <class T>
constexpr std::string_view TypeName();

template <class T>
void Take(Decoder& d, void* target, std::string_view field, const Event& e, std::size_t maxBytes);

template <class T>
struct Ops {
  static constexpr TypeOps value{&Take<T>, TypeName<T>()};
};

template <class T>
constexpr const TypeOps* OpsOf() {
  return &Ops<T>::value;
}

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (Integer<T> && std::is_unsigned_v<T>) return "unsigned integer";
  else if constexpr (Record<T>) return "object";
  else if constexpr (StringMap<T>) return "object of strings";
  else return "list";
}

// Keys of an object with the given field names: exact match first, then
// the first name equal under simple case folding; -1 when none.
int MatchField(const std::string_view* names, std::size_t count, std::string_view key);

template <class Rec, std::size_t I>
Slot FieldSlot(void* target) {
  constexpr auto f = std::get<I>(Rec::jsonFields());
  auto& member = static_cast<Rec*>(target)->*(f.member);
  return Slot{OpsOf<FieldType<Rec, I>>(), &member, f.name, f.maxBytes};
}

template <class Rec, std::size_t... I>
constexpr auto FieldNames(std::index_sequence<I...>) {
  constexpr auto fields = Rec::jsonFields();
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).name...};
}

template <class Rec, std::size_t... I>
constexpr auto FieldSlots(std::index_sequence<I...>) {
  return std::array<Slot (*)(void*), sizeof...(I)>{&FieldSlot<Rec, I>...};
}

const TypeOps* SkipOps();

template <class Rec>
Slot RecordMember(void* target, std::string& key) {
  static constexpr auto names = FieldNames<Rec>(std::make_index_sequence<kFieldCount<Rec>>{});
  static constexpr auto slots = FieldSlots<Rec>(std::make_index_sequence<kFieldCount<Rec>>{});
  const int i = MatchField(names.data(), names.size(), key);
  if (i < 0) return Slot{SkipOps(), nullptr, {}};
  return slots[static_cast<std::size_t>(i)](target);
}

inline Slot MapMember(void* target, std::string& key) {
  auto& map = *static_cast<std::map<std::string, std::string>*>(target);
  auto& value = map[std::move(key)];
  return Slot{OpsOf<std::string>(), &value, "map value"};
}

template <class E>
Slot ListAppend(void* target, std::string_view field, std::size_t maxBytes) {
  auto& list = *static_cast<std::vector<E>*>(target);
  return Slot{OpsOf<E>(), &list.emplace_back(), field, maxBytes};
}

template <class T>
void Take(Decoder& d, void* target, std::string_view field, const Event& e, std::size_t maxBytes) {
  T& v = *static_cast<T*>(target);
  constexpr std::string_view name = TypeName<T>();
  if (e.kind == EventKind::Null) {
    // null empties a list and leaves everything else as it was; but a
    // whole text that is null holds no record at all.
    if constexpr (IsOptionalVector<T>::value) v.reset();
    else if constexpr (IsVector<T>::value || StringMap<T>) v.clear();
    else if constexpr (Record<T>) {
      if (d.AtTop()) d.Mismatch(e, field, name);
    }
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (e.kind == EventKind::Bool) return void(v = e.boolean);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (e.kind == EventKind::String) {
      if (maxBytes != 0 && e.string->size() > maxBytes) return LengthProblem(d, field, e.string->size(), maxBytes);
      return void(v = std::move(*e.string));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    switch (e.kind) {
      case EventKind::Integer: return void(v = e.minusZero ? -0.0f : static_cast<float>(e.integer));
      case EventKind::Unsigned: return void(v = static_cast<float>(e.unsignedValue));
      case EventKind::Float: {
        float f;
        if (ParseFloat32(e.raw, e.real, f)) return void(v = f);
        return NumberProblem(d, field, name, false);
      }
      default: break;
    }
  } else if constexpr (Integer<T>) {
    using L = std::numeric_limits<T>;
    switch (e.kind) {
      case EventKind::Integer:
        if (e.integer >= static_cast<std::int64_t>(L::min()) &&
            (std::is_unsigned_v<T> || e.integer <= static_cast<std::int64_t>(L::max()))) {
          return void(v = static_cast<T>(e.integer));
        }
        return NumberProblem(d, field, name, false);
      case EventKind::Unsigned:
        if (e.unsignedValue <= static_cast<std::uint64_t>(L::max())) {
          return void(v = static_cast<T>(e.unsignedValue));
        }
        return NumberProblem(d, field, name, false);
      case EventKind::Float:
        // The parser reports integers beyond 64 bits as floats too.
        return NumberProblem(d, field, name,
                              e.raw.find_first_of(".eE") != std::string_view::npos);
      default: break;
    }
  } else if constexpr (Record<T>) {
    if (e.kind == EventKind::Object) return d.OpenObject(target, &RecordMember<T>, field);
  } else if constexpr (StringMap<T>) {
    if (e.kind == EventKind::Object) return d.OpenObject(target, &MapMember, field);
  } else if constexpr (IsOptionalVector<T>::value) {
    if (e.kind == EventKind::Array) {
      v.emplace();
      return d.OpenArray(&*v, &ListAppend<typename T::value_type::value_type>, field, maxBytes);
    }
  } else if constexpr (IsVector<T>::value) {
    if (e.kind == EventKind::Array) {
      v.clear();
      return d.OpenArray(&v, &ListAppend<typename T::value_type>, field, maxBytes);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  d.Mismatch(e, field, name);
}

}  // namespace quellor::jsonform::detail

namespace quellor::jsonform {

template <class T>
std::string Write(const T& value, Layout layout) {
  detail::Writer w;
  w.indented = layout == Layout::Indented;
  detail::WriteValue(w, value);
  return std::move(w.out);
}

template <class T>
Error Read(std::string_view text, T& value) {
  struct Ctx {
    T& value;
    std::optional<T> work;
  } ctx{value, std::nullopt};
  return detail::Decode(
      text, &ctx,
      [](void* c) {
        auto& x = *static_cast<Ctx*>(c);
        x.work.emplace(x.value);
        return detail::Slot{detail::OpsOf<T>(), &*x.work, {}};
      },
      [](void* c) {
        auto& x = *static_cast<Ctx*>(c);
        x.value = std::move(*x.work);
      });
}

}  // namespace quellor::jsonform
