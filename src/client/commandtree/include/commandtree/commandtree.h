// A small command-line framework: an application of commands (with aliases
// and one level of sub-commands), string and boolean options with
// environment-variable defaults, the help and version options, a help
// command, three replaceable help layouts, bash completion (of command and
// option names, and of the values a command lists for its arguments and
// options) and the exit statuses. The whole tree is one value that
// dispatch, help and completion all read. Run writes to the streams it is
// given and returns the status.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "commandtree/invocation.h"

namespace quellor::commandtree {

// A value a word may take, with what it stands for in one line (empty:
// nothing to say), which shells that show descriptions put beside it.
struct Candidate {
  std::string word;
  std::string description;

  Candidate(std::string w, std::string d = {}) : word(std::move(w)), description(std::move(d)) {}  // NOLINT
  Candidate(const char* w) : word(w) {}  // NOLINT
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The values a word may take (an argument, an option's value), for
// completion only; the framework keeps those that fit what was typed.
using Candidates = std::function<std::vector<Candidate>()>;

struct Option {
  // The main name first, then the aliases ("help", "h").
  std::vector<std::string> names;
  std::string usage;
  bool isBool = false;  // a switch; otherwise the option takes a string
  std::string defaultValue;
  // Looked up in order when the option is not on the command line; the
  // first one that is set gives the value.
  std::vector<std::string> envVars;
  Candidates valueCandidates{};  // empty: the value is not completed
};

// --help, -h and --version, -v: the framework adds them itself.
Option HelpOption();
Option VersionOption();

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;      // one line, shown in command lists
  std::string argsUsage;  // e.g. "[command]"
  std::string description;
  std::vector<Option> options;
  // A command with sub-commands is a group: its own action runs when no
  // sub-command (or an unknown word) follows it.
  std::vector<Command> subcommands;
  Action action;  // empty: a group shows its help, a command does nothing
  // What each positional argument completes to, by position; an empty
  // entry, or a position past the end, completes to nothing.
  std::vector<Candidates> argCandidates;
  // Options are read only before the first argument: what follows it is
  // taken as it is (a command line to run, with options of its own).
  bool argumentsAsGiven = false;

  bool HasName(std::string_view word) const;
};

// What a help layout draws. The framework fills it for the application,
// for a group and for a single command.
struct HelpPage {
  std::string helpName;  // "app", "app group" or "app group command"
  std::string name;      // the command's own name (empty for the application)
  std::string usage;
  std::string argsUsage;
  std::string description;
  std::string version;
  std::vector<const Command*> commands;  // the level's commands, help last
  std::vector<Option> options;
};

using HelpLayout = std::function<void(std::ostream&, const HelpPage&)>;

// The framework's own layouts; an application may replace any of them.
void DefaultAppHelp(std::ostream& out, const HelpPage& page);
void DefaultCommandHelp(std::ostream& out, const HelpPage& page);
void DefaultGroupHelp(std::ostream& out, const HelpPage& page);

struct App {
  std::string name;
  std::string version;
  std::string usage;
  // Answers --generate-bash-completion and --generate-shell-completion.
  bool bashCompletion = false;
  // The completion script of each shell by its name ("bash", "zsh",
  // "fish"), printed by --generate-completion=SHELL.
  std::map<std::string, std::string> completionScripts;
  std::vector<Option> options;  // help and version are added after these
  std::vector<Command> commands;
  Action action;  // no command named; empty: the application help
  HelpLayout appHelp = DefaultAppHelp;
  HelpLayout commandHelp = DefaultCommandHelp;
  HelpLayout groupHelp = DefaultGroupHelp;
};

// Exit statuses of Run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;        // an action's error, a usage error
inline constexpr int kExitUnknownTopic = 3;  // unknown command or help topic

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Dispatches the process arguments (args[0] is the program and is not
// read). Help, version, completion and action output go to `out`; only the
// unknown-topic message goes to `err`.
//
// With completion on, a last argument "--generate-bash-completion" lists
// the candidates for the word after the others, one a line, as they are;
// "--generate-bash-completion=WORD" lists those that begin with WORD (the
// word being typed, quotes and all), each as readline must insert it.
// "--generate-shell-completion=WORD" lists the candidates for WORD with
// their descriptions, "candidate<TAB>description" a line, unquoted, for a
// shell that filters and quotes them itself: the names of the options that
// begin with WORD when it starts with a dash, else every candidate of the
// place; a WORD "--option=VALUE" lists that option's values after
// "--option=". The only argument "--generate-completion=SHELL" prints
// that shell's script (status 1 and an "Error:" line for another shell).
int Run(const App& app, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, const Getenv& env = ProcessEnv);

// Layout helpers.

// Aligns text whose lines may hold one tab between two columns: in each
// run of consecutive tabbed lines the second column starts two spaces
// after the widest first column (counted in characters). Other lines pass
// unchanged and end a run.
std::string AlignColumns(std::string_view text);

// One option as "--name value, -n value<TAB>usage (default: ...) [$VAR]".
std::string OptionLine(const Option& option);

// What a command does in one line, as completion describes it: the first
// clause of its description (up to the first full stop or semicolon), else
// its usage.
std::string CommandSummary(const Command& command);

// Completion helpers.

// A word of a bash command line as typed so far: its text once bash has
// removed its quotes, and the quote still open at its end (0, '\'' or '"')
// with the length of the text that came before that quote opened.
struct TypedWord {
  std::string text;
  char openQuote = 0;
  std::size_t beforeQuote = 0;
};
TypedWord ReadTypedWord(std::string_view typed);

// What readline must put in place of `word` so that the shell reads it as
// `candidate` (which begins with word.text): the whole candidate with its
// special characters escaped; inside an open quote, only the part after
// the quote, escaped for that quote (readline replaces from the quote on
// and closes it).
std::string ShellReplacement(const TypedWord& word, std::string_view candidate);

}  // namespace quellor::commandtree
