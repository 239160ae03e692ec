// Text rules shared by every module: Unicode white-space trimming, simple
// Unicode lower-casing and case-insensitive comparison of UTF-8 text.
// Invalid UTF-8 bytes are kept as they are and compare only to themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quellor::text {

// True for the Unicode white space set: tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Simple Unicode lower-case mapping, character by character.
std::string ToLower(std::string_view s);

// Equal under Unicode simple case folding ("userid" equals "UserId").
bool EqualFold(std::string_view a, std::string_view b);

// Decodes one UTF-8 character at s[pos]; on an invalid byte returns
// U+FFFD with length 1. Returns the length consumed in `len`.
char32_t DecodeRune(std::string_view s, size_t pos, size_t& len);

// Appends the UTF-8 form of c.
void AppendRune(std::string& out, char32_t c);

// Calls `f` with each line of `s` (without its "\n") until it returns true;
// returns whether one did. A last line without "\n" is a line; an empty
// text has none.
bool AnyLine(std::string_view s, const std::function<bool(std::string_view)>& f);

// A value from outside (a user name, a server name, a path, tool output)
// as it may stand in a log line: backslash as \\, line feed, carriage
// return and tab as \n \r \t, every other control character (C0, DEL,
// C1) and every byte that is not valid UTF-8 as \xNN. The value then can
// neither end its line, nor start a forged one, nor send a terminal escape;
// other text stays as it is.
std::string Loggable(std::string_view s);

}  // namespace quellor::text
