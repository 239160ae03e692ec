/*
 * Splits a text once into literal and field pieces, then fills it from a record as often as
 * needed. Parse refuses a malformed action up front and keeps each field's position, so that
 * Execute can still say where in the text a missing field stands.
 */
#include "networkmanager/template.h"

namespace quellor::networkmanager {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  int line = 1;
  size_t lineStart = 0;
  // Advances the line count over text[from, to).
  auto advance = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (text[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
  };
  // Reads `line` when called, so an error names the line on which the offending action opens.
  auto fail = [&](const std::string& what) {
    return Result<Template>{{}, Error::InvalidInput("template: " + t.name_ + ":" + std::to_string(line) + ": " + what)};
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({std::string(text.substr(pos)), false, 0, 0});
      break;
    }
    if (open > pos) t.pieces_.push_back({std::string(text.substr(pos, open - pos)), false, 0, 0});
    advance(pos, open);
    const int actionLine = line;
    const int actionColumn = static_cast<int>(open - lineStart) + 1;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("unclosed action");

    std::string_view inner = text.substr(open + 2, close - open - 2);
    while (!inner.empty() && isBlank(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && isBlank(inner.back())) inner.remove_suffix(1);
    // A dot and one plain identifier: ".Name" passes, while "." is too short and ".A.B" fails at
    // its second dot.
    bool valid = inner.size() >= 2 && inner[0] == '.' && isIdentStart(inner[1]);
    for (size_t i = 2; valid && i < inner.size(); ++i) valid = isIdentChar(inner[i]);
    if (!valid) return fail("unsupported action {{" + std::string(inner) + "}}, only {{.Field}} is allowed");

    t.pieces_.push_back({std::string(inner.substr(1)), true, actionLine, actionColumn});
    // Blanks around the field may include newlines, so the action's own text is counted too.
    advance(open, close + 2);
    pos = close + 2;
  }
  return {std::move(t), {}};
}

Result<std::string> Template::Execute(const TemplateRecord& record) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (!piece.field) {
      out += piece.text;
      continue;
    }
    const std::string* value = nullptr;
    // The first field of that name wins if the record has duplicates.
    for (const auto& [fieldName, fieldValue] : record.fields) {
      if (fieldName == piece.text) {
        value = &fieldValue;
        break;
      }
    }
    // A missing field fails the whole run and drops the output so far; a field that is present but
    // empty is fine.
    if (!value) {
      return {{}, Error::InvalidInput("template: " + name_ + ":" + std::to_string(piece.line) + ":" + std::to_string(piece.column) +
                             ": executing \"" + name_ + "\" at <." + piece.text + ">: can't evaluate field " + piece.text +
                             " in type " + record.typeName)};
    }
    out += *value;
  }
  return {std::move(out), {}};
}

}  // namespace quellor::networkmanager
