// The framework on its own: column alignment, option lines, environment
// defaults with several variables, boolean options, the application's own
// action, the framework's default layouts, and completion of the words
// commands list candidates for, quoted for the shell.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "commandtree/commandtree.h"

namespace quellor::commandtree {
namespace {

TEST(AlignColumnsTest, EachRunOfTabbedLinesGetsItsOwnWidth) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\tb\nlong\tc\n", "a     b\nlong  c\n"},
      {"a\tb\nbreak\nlonger\tc\n", "a  b\nbreak\nlonger  c\n"},
      {"\u00e9t\u00e9\tx\nab\ty\n", "\u00e9t\u00e9  x\nab   y\n"},  // characters, not bytes
      {"a\tb", "a  b"},
      {"a\tb\tc\n", "a  b\tc\n"},  // only the first tab splits
      {"a\t\nlong\tx\n", "a     \nlong  x\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << c.in;
}

TEST(OptionLineTest, NamesPlaceholderDefaultsAndVariables) {
  struct Case {
    Option option;
    std::string want;
  };
  const Case cases[] = {
      {{{"target", "t"}, "where", false, "", {"TOOL_A", "TOOL_B"}}, "--target value, -t value\twhere [$TOOL_A, $TOOL_B]"},
      {{{"fast"}, "hurry", true, "false", {}}, "--fast\thurry (default: false)"},
      {{{"fast"}, "hurry", true, "true", {"FAST"}}, "--fast\thurry (default: true) [$FAST]"},
      {{{"n"}, "count", false, "3", {}}, "-n value\tcount (default: \"3\")"},
      {HelpOption(), "--help, -h\tshow help (default: false)"},
      {VersionOption(), "--version, -v\tprint the version (default: false)"},
  };
  for (const Case& c : cases) EXPECT_EQ(OptionLine(c.option), c.want);
}

class ToolApp : public ::testing::Test {
 protected:
  ToolApp() {
    app.name = "tool";
    app.version = "0.1";
    app.usage = "does things";
    Command go;
    go.name = "go";
    go.aliases = {"g"};
    go.usage = "go somewhere";
    go.options = {Option{{"target", "t"}, "where", false, "home", {"TOOL_A", "TOOL_B"}},
                  Option{{"fast"}, "hurry", true, "false", {}}};
    go.action = [this](Invocation& ctx) {
      seen = {{"target", ctx.Option("target")}, {"fast", ctx.Option("fast")}, {"arg0", ctx.Arg(0)}};
      return Error{};
    };
    Command ping;
    ping.name = "ping";
    ping.usage = "ping it";
    Command db;
    db.name = "db";
    db.usage = "db stuff";
    db.subcommands = {ping};
    app.commands = {go, db};
  }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    out.str("");
    err.str("");
    seen.clear();
    return commandtree::Run(app, args, out, err, [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  App app;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> seen;
  std::ostringstream out, err;
};

TEST_F(ToolApp, OptionValuePrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string target, fast;
  };
  const Case cases[] = {
      {{"go"}, {}, "home", "false"},
      {{"go"}, {{"TOOL_B", "b"}}, "b", "false"},
      {{"go"}, {{"TOOL_A", "a"}, {"TOOL_B", "b"}}, "a", "false"},
      {{"go", "-t", "x", "-fast"}, {{"TOOL_A", "a"}}, "x", "true"},
      {{"g", "--target=y", "--fast=false"}, {}, "y", "false"},
      {{"g", "--fast=1"}, {}, "home", "true"},
  };
  for (const Case& c : cases) {
    env = c.env;
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(seen["target"], c.target);
    EXPECT_EQ(seen["fast"], c.fast);
  }
  // A boolean option does not take the next argument as its value.
  EXPECT_EQ(Run({"go", "--fast", "false"}), 0);
  EXPECT_EQ(seen["fast"], "true");
  EXPECT_EQ(seen["arg0"], "false");
}

TEST_F(ToolApp, ApplicationActionRunsWhenNoCommandIsNamed) {
  bool ran = false;
  app.action = [&ran](Invocation& ctx) {
    ran = !ctx.HasArgs();
    return Error::Internal("failed");
  };
  EXPECT_EQ(Run({}), 1);
  EXPECT_TRUE(ran);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ToolApp, CompletionIsOffUnlessTurnedOn) {
  EXPECT_EQ(Run({"--generate-bash-completion"}), 1);
  EXPECT_TRUE(out.str().starts_with("Incorrect Usage. option not defined: --generate-bash-completion\n\n"));
  app.bashCompletion = true;
  EXPECT_EQ(Run({"--generate-bash-completion"}), 0);
  EXPECT_EQ(out.str(), "go\ng\ndb\nhelp\nh\n");
}

TEST(TypedWordTest, QuotesAreReadAsBashReadsThemAndCandidatesWrittenBack) {
  struct Case {
    std::string typed;
    std::string text;        // what bash reads
    std::string candidate;   // a completion of it
    std::string inserted;    // what readline must put in place of the word after its open quote
  };
  const Case cases[] = {
      {"Fra", "Fra", "France - Paris", "France\\ -\\ Paris"},
      {"France\\ -\\ P", "France - P", "France - Paris", "France\\ -\\ Paris"},
      {"\"France - P", "France - P", "France - Paris", "France - Paris"},
      {"'France - P", "France - P", "France - Paris", "France - Paris"},
      {"Fra\"nce - P", "France - P", "France - Paris", "nce - Paris"},  // readline replaces after the quote
      {"\"Fr\"an", "Fran", "France - Paris", "France\\ -\\ Paris"},  // closed again: the whole word
      {"O", "O", "O'Brien", "O\\'Brien"},
      {"'O", "O", "O'Brien", "O'\\''Brien"},
      {"\"O", "O", "O'Brien \"$HOME\" `x` \\", "O'Brien \\\"\\$HOME\\\" \\`x\\` \\\\"},
      {"\"a\\$b\\x", "a$b\\x", "a$b\\xy", "a\\$b\\\\xy"},  // in double quotes \\x stays
      {"", "", "$(reboot);*", "\\$\\(reboot\\)\\;\\*"},
      {"Z\u00fc", "Z\u00fc", "Z\u00fcrich", "Z\u00fcrich"},
      {"ends\\", "ends", "ends", "ends"},  // a backslash at the end escapes nothing yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const TypedWord word = ReadTypedWord(c.typed);
    EXPECT_EQ(word.text, c.text);
    EXPECT_EQ(ShellReplacement(word, c.candidate), c.inserted);
  }
}

TEST_F(ToolApp, CompletionOfArgumentsAndOptionValues) {
  app.bashCompletion = true;
  std::vector<std::string> asked;
  const auto lister = [&asked](std::string name, std::vector<std::string> values) -> Candidates {
    return [&asked, name, values] {
      asked.push_back(name);
      return std::vector<Candidate>(values.begin(), values.end());
    };
  };
  Command& go = app.commands[0];
  go.argCandidates = {lister("places", {"France - Paris", "Frankfurt", "O'Brien", "line\nbreak"}),
                      Candidates{}, lister("speeds", {"slow", "fast"})};
  go.options[0].valueCandidates = lister("targets", {"home", "work"});
  const std::string flag = "--generate-bash-completion";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      // As they are, when the word is not given; a value that would break
      // its line is left out.
      {{"go", flag}, "France - Paris\nFrankfurt\nO'Brien\n", {"places"}},
      {{"go", flag + "=Fr"}, "France\\ -\\ Paris\nFrankfurt\n", {"places"}},
      {{"go", flag + "=\"France - "}, "France - Paris\n", {"places"}},
      {{"go", flag + "='O"}, "O'\\''Brien\n", {"places"}},
      {{"g", "--fast", "Paris", flag + "="}, "", {}},  // the second argument lists nothing
      {{"go", "-t", "x", "Paris", "second", flag + "=s"}, "slow\n", {"speeds"}},
      {{"go", "Paris", "second", "third", flag + "="}, "", {}},
      {{"go", "--target", flag + "=w"}, "work\n", {"targets"}},
      {{"go", "-t", flag + "="}, "home\nwork\n", {"targets"}},
      {{"go", "-t", flag}, "--target\n-t\n", {}},  // as the word, it asks for options
      {{"go", "--fast", flag + "=F"}, "France\\ -\\ Paris\nFrankfurt\n", {"places"}},  // a switch takes no value
      {{"go", flag + "=--t"}, "--target\n", {}},
      {{"go", flag + "=-"}, "--target\n-t\n--fast\n--help\n-h\n", {}},
      {{flag + "=d"}, "db\n", {}},
      {{"db", flag + "=p"}, "ping\n", {}},
      {{"db", "ping", flag + "="}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    asked.clear();
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(asked, c.asked);
  }
}

// The described form: every candidate of the place as it is, with its
// description; the shell filters and quotes.
TEST_F(ToolApp, DescribedCompletionAndScripts) {
  app.bashCompletion = true;
  app.commands[0].description = "Goes there. Then stops";
  app.commands[1].description = "Keeps records; many";
  app.commands[0].argCandidates = {[] {
    return std::vector<Candidate>{{"France - Paris", "fr.example"}, {"O'Brien $x", "with\ta\ttab"}, {"line\nbreak"},
                                  {"plain"}};
  }};
  app.commands[0].options[0].valueCandidates = [] { return std::vector<Candidate>{{"home", "where I live"}}; };
  const std::string flag = "--generate-shell-completion=";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{flag}, "go\tGoes there\ng\tGoes there\ndb\tKeeps records\nhelp\tShows a list of commands or help for one "
               "command\nh\tShows a list of commands or help for one command\n"},
      {{"go", flag + "\"Fr"}, "France - Paris\tfr.example\nO'Brien $x\twith a tab\nplain\n"},
      {{"go", flag + "--t"}, "--target\twhere\n"},
      {{"go", flag + "--target="}, "--target=home\twhere I live\n"},
      {{"go", "-t", flag}, "home\twhere I live\n"},
      {{"db", flag}, "ping\tping it\nhelp\tShows a list of commands or help for one command\nh\tShows a list of "
                     "commands or help for one command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out.str(), c.out);
  }

  EXPECT_EQ(Run({"--generate-completion=zsh"}), 1);  // no scripts: an ordinary unknown option
  EXPECT_TRUE(out.str().starts_with("Incorrect Usage. "));
  app.completionScripts = {{"bash", "complete -F _tool tool\n"}, {"zsh", "#compdef tool\n"}};
  EXPECT_EQ(Run({"--generate-completion=zsh"}), 0);
  EXPECT_EQ(out.str(), "#compdef tool\n");
  EXPECT_EQ(Run({"--generate-completion=fish\x1b"}), 1);
  EXPECT_EQ(out.str(), "Error: no completion for the shell \"fish\\x1B\" (known: bash, zsh)\n");
}

TEST_F(ToolApp, DefaultLayouts) {
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_EQ(out.str(),
            "NAME:\n"
            "   tool - does things\n"
            "\n"
            "USAGE:\n"
            "   tool [global options] command [command options] [arguments...]\n"
            "\n"
            "VERSION:\n"
            "   0.1\n"
            "\n"
            "COMMANDS:\n"
            "   go, g    go somewhere\n"
            "   db       db stuff\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --help, -h     show help (default: false)\n"
            "   --version, -v  print the version (default: false)\n");

  EXPECT_EQ(Run({"help", "go"}), 0);
  EXPECT_EQ(out.str(),
            "NAME:\n"
            "   tool go - go somewhere\n"
            "\n"
            "USAGE:\n"
            "   tool go [command options] [arguments...]\n"
            "\n"
            "OPTIONS:\n"
            "   --target value, -t value  where (default: \"home\") [$TOOL_A, $TOOL_B]\n"
            "   --fast                    hurry (default: false)\n");

  // A group without an action of its own shows its help.
  EXPECT_EQ(Run({"db"}), 0);
  EXPECT_EQ(out.str(),
            "NAME:\n"
            "   tool db - db stuff\n"
            "\n"
            "USAGE:\n"
            "   tool db command [command options] [arguments...]\n"
            "\n"
            "COMMANDS:\n"
            "   ping     ping it\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "OPTIONS:\n"
            "   --help, -h     show help (default: false)\n"
            "   --version, -v  print the version (default: false)\n");

  // A command without an action does nothing.
  EXPECT_EQ(Run({"db", "ping"}), 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace quellor::commandtree
