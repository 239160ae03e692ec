// Text templates whose only action is {{.Field}}: the text is copied as it
// is and each placeholder is replaced by the value of the named field.
// Blanks inside the braces are allowed ({{ .Field }}). Anything else inside
// braces, or braces left open, is a parse error; a field the record does
// not have is an execution error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quellor::networkmanager {

// A record seen by a template: its type name (for messages) and its fields
// by name, each already turned into the text to insert.
struct TemplateRecord {
  std::string typeName;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Template {
 public:
  // `name` is used in messages only, e.g. "pptp.tmpl".
  static Result<Template> Parse(std::string name, std::string_view text);
  Result<std::string> Execute(const TemplateRecord& record) const;

 private:
  struct Piece {
    std::string text;    // literal text, or the field name of a placeholder
    bool field = false;
    int line = 0, column = 0;  // where the placeholder starts, 1-based
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace quellor::networkmanager
