// The profile template language: parsing any text and executing it against
// a record with the fields the profile templates use.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "networkmanager/template.h"

using quellor::networkmanager::Template;
using quellor::networkmanager::TemplateRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = Template::Parse("fuzz.tmpl", text);
  if (!parsed.err.ok()) return 0;

  // Values that look like placeholders must be inserted, never expanded.
  static const TemplateRecord record{
      "ConnectionSettings",
      {{"Username", "ann"},
       {"Password", "p{{.Username}}"},
       {"ServerName", "Quellor"},
       {"ServerHost", "203.0.113.7"},
       {"ServerPort", "443"},
       {"UUID", "0f8f5ad3-8a39-4e4b-9d55-1d9a2f1b0c11"},
       {"Timestamp", "1765843200"}}};
  const auto out = parsed.value.Execute(record);
  if (out.err.ok() && text.find("{{") == std::string_view::npos && out.value != text) {
    std::fprintf(stderr, "text without placeholders changed:\n%s\n", out.value.c_str());
    std::abort();
  }
  return 0;
}
