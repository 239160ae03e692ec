// Reading a word of a bash command line the way bash will, and writing a
// completion back the way readline inserts it.
#include <string>

#include "commandtree/commandtree.h"

namespace quellor::commandtree {
namespace {

// Characters a word may hold without quoting: bytes of UTF-8 sequences
// stand for themselves too.
bool plainInWord(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '/': case ',': case '@': case '+': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

TypedWord ReadTypedWord(std::string_view typed) {
  TypedWord word;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const char c = typed[i];
    if (word.openQuote == '\'') {
      if (c == '\'') {
        word.openQuote = 0;
      } else {
        word.text += c;
      }
    } else if (word.openQuote == '"') {
      if (c == '"') {
        word.openQuote = 0;
      } else if (c == '\\' && i + 1 < typed.size() &&
                 std::string_view("$`\"\\\n").find(typed[i + 1]) != std::string_view::npos) {
        word.text += typed[++i];
      } else {
        word.text += c;
      }
    } else if (c == '\\') {
      if (i + 1 < typed.size()) word.text += typed[++i];  // a backslash at the end escapes nothing yet
    } else if (c == '\'' || c == '"') {
      word.openQuote = c;
      word.beforeQuote = word.text.size();
    } else {
      word.text += c;
    }
  }
  if (word.openQuote == 0) word.beforeQuote = 0;
  return word;
}

std::string ShellReplacement(const TypedWord& word, std::string_view candidate) {
  std::string out;
  if (word.openQuote == '\'') {
    for (const char c : candidate.substr(std::min(word.beforeQuote, candidate.size()))) {
      if (c == '\'') {
        out += "'\\''";  // close, an escaped quote, open again
      } else {
        out += c;
      }
    }
  } else if (word.openQuote == '"') {
    for (const char c : candidate.substr(std::min(word.beforeQuote, candidate.size()))) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
  } else {
    for (const char c : candidate) {
      if (!plainInWord(c)) out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace quellor::commandtree
