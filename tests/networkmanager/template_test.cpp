/*
 * Checks templates in two stages, parsing and then execution against a record. Parse rejects
 * malformed actions with the line they stand on, and Execute fills in fields from the shared
 * record Rec or reports a field the record does not have. Error texts are compared whole, so their
 * wording and positions are part of the contract.
 */
#include "networkmanager/template.h"

#include <gtest/gtest.h>

namespace quellor::networkmanager {
namespace {

const TemplateRecord kRecord{"Rec", {{"Name", "Quellor"}, {"Port", "443"}}};

TEST(Template, ReplacesPlaceholdersAndKeepsOtherText) {
  struct Case {
    std::string text, out;
  } cases[] = {
      {"", ""},
      {"plain } { text }}", "plain } { text }}"},
      {"id={{.Name}}\nport={{.Port}}\n", "id=Quellor\nport=443\n"},
      {"{{ .Name }}{{\t.Name\n}}", "QuellorQuellor"},
      {"{{.Port}}{{.Port}}", "443443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("t.tmpl", c.text);
    // Stops the test at the first failed parse, so that Execute is not run on a template that was
    // not built.
    ASSERT_TRUE(t.err.ok()) << t.err.message();
    auto out = t.value.Execute(kRecord);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.value, c.out);
  }
}

TEST(Template, RejectsMalformedActionsWhenParsing) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"a\nb={{.Name", "template: t.tmpl:2: unclosed action"},
      {"a\n\nb={{.Name}} {{", "template: t.tmpl:3: unclosed action"},
      {"{{Name}}", "template: t.tmpl:1: unsupported action {{Name}}, only {{.Field}} is allowed"},
      {"{{}}", "template: t.tmpl:1: unsupported action {{}}, only {{.Field}} is allowed"},
      {"{{.}}", "template: t.tmpl:1: unsupported action {{.}}, only {{.Field}} is allowed"},
      {"x\n{{if .Name}}", "template: t.tmpl:2: unsupported action {{if .Name}}, only {{.Field}} is allowed"},
      {"{{.Name.Sub}}", "template: t.tmpl:1: unsupported action {{.Name.Sub}}, only {{.Field}} is allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Template::Parse("t.tmpl", c.text).err.message(), c.error);
  }
}

TEST(Template, UnknownFieldIsAnExecutionError) {
  auto t = Template::Parse("t.tmpl", "id={{.Name}}\n  x={{ .Nope }}\n");
  ASSERT_TRUE(t.err.ok());
  auto out = t.value.Execute(kRecord);
  EXPECT_EQ(out.err.message(),
            "template: t.tmpl:2:5: executing \"t.tmpl\" at <.Nope>: can't evaluate field Nope in type Rec");
  EXPECT_EQ(out.value, "");
}

}  // namespace
}  // namespace quellor::networkmanager
