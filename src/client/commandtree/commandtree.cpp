// Dispatch, option parsing and completion over the command tree.
#include "commandtree/commandtree.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>

#include "common/text.h"

namespace quellor::commandtree {
namespace {

constexpr std::string_view kCompletionFlag = "--generate-bash-completion";
constexpr std::string_view kDescribedFlag = "--generate-shell-completion=";
constexpr std::string_view kScriptFlag = "--generate-completion=";

using Args = std::span<const std::string>;

Command helpCommand() {
  Command c;
  c.name = "help";
  c.aliases = {"h"};
  c.usage = "Shows a list of commands or help for one command";
  c.argsUsage = "[command]";
  return c;
}

const Option* findOption(const std::vector<Option>& options, std::string_view name) {
  for (const Option& o : options) {
    for (const std::string& n : o.names) {
      if (n == name) return &o;
    }
  }
  return nullptr;
}

struct Parsed {
  std::map<std::string, std::string> given;  // by main name
  std::vector<std::string> rest;             // the positional arguments

  bool IsSet(const std::string& name) const {
    auto it = given.find(name);
    return it != given.end() && it->second == "true";
  }
};

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Where a level's or a command's options may stand.
enum class Options {
  Leading,      // before the first positional argument (it names a command)
  Interspersed  // anywhere among the command's own arguments
};

// Reads options up to "--" (which is consumed) and, when they lead, up to
// the first positional argument. "-name" and "--name" are the same; a
// string option takes its value after '=' or from the next argument, which
// must not start with a dash (a mistyped option is not a value).
Result<Parsed> parseOptions(const std::vector<Option>& options, Args args, Options where = Options::Leading) {
  Parsed p;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      if (where == Options::Leading) break;
      p.rest.push_back(a);
      continue;
    }
    if (a == "--") {
      ++i;
      break;
    }
    const std::size_t dashes = a[1] == '-' ? 2 : 1;
    std::string_view body = std::string_view(a).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {{}, Error::InvalidInput("bad option syntax: " + a)};
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const std::string typed = a.substr(0, dashes) + std::string(body);
    const Option* opt = findOption(options, body);
    if (opt == nullptr) {
      return {{}, Error::InvalidInput("option not defined: " + typed)};
    }
    const std::string& key = opt->names.front();
    if (opt->isBool) {
      std::optional<bool> b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) {
        return {{}, Error::InvalidInput("invalid value \"" + std::string(*value) + "\" for option " + typed)};
      }
      p.given[key] = *b ? "true" : "false";
    } else if (value) {
      p.given[key] = std::string(*value);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      p.given[key] = args[++i];
    } else {
      return {{}, Error::InvalidInput("option needs a value: " + typed)};
    }
  }
  p.rest.insert(p.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {std::move(p), {}};
}

class ParsedInvocation final : public Invocation {
 public:
  ParsedInvocation(const std::vector<commandtree::Option>& options, const Parsed& parsed, const Getenv& env)
      : options_(options), parsed_(parsed), env_(env) {}

  bool HasArgs() const override { return !parsed_.rest.empty(); }

  std::string Arg(std::size_t index) const override {
    return index < parsed_.rest.size() ? parsed_.rest[index] : std::string();
  }

  std::string Option(std::string_view name) const override {
    const commandtree::Option* opt = findOption(options_, name);
    if (opt == nullptr) return {};
    if (auto it = parsed_.given.find(opt->names.front()); it != parsed_.given.end()) return it->second;
    for (const std::string& var : opt->envVars) {
      if (std::optional<std::string> v = env_(var)) return *v;
    }
    return opt->defaultValue;
  }

 private:
  const std::vector<commandtree::Option>& options_;
  const Parsed& parsed_;
  const Getenv& env_;
};

// One level of the tree: the application or a group.
struct Level {
  std::string helpName;
  const Command* group = nullptr;  // null at the top
  std::vector<const Command*> commands;
  std::vector<Option> options;
};

class Dispatcher {
 public:
  Dispatcher(const App& app, std::ostream& out, std::ostream& err, const Getenv& env)
      : app_(app), out_(out), err_(err), env_(env) {
    top_.helpName = app.name;
    for (const Command& c : app.commands) top_.commands.push_back(&c);
    top_.commands.push_back(&helpCommand_);
    top_.options = app.options;
    top_.options.push_back(HelpOption());
    top_.options.push_back(VersionOption());
  }

  int Run(Args args) {
    if (args.size() == 1 && args[0].starts_with(kScriptFlag) && !app_.completionScripts.empty()) {
      return PrintScript(std::string_view(args[0]).substr(kScriptFlag.size()));
    }
    if (app_.bashCompletion && !args.empty() && args.back().starts_with(kDescribedFlag)) {
      CompleteDescribed(args.first(args.size() - 1), std::string_view(args.back()).substr(kDescribedFlag.size()));
      return kExitOk;
    }
    if (app_.bashCompletion && !args.empty() && args.back().starts_with(kCompletionFlag)) {
      const std::string_view flag = args.back();
      if (flag == kCompletionFlag) {
        Complete(args.first(args.size() - 1), std::nullopt);
        return kExitOk;
      }
      if (flag[kCompletionFlag.size()] == '=') {
        Complete(args.first(args.size() - 1), flag.substr(kCompletionFlag.size() + 1));
        return kExitOk;
      }
    }
    const Result<Parsed> parsed = parseOptions(top_.options, args);
    if (!parsed.err.ok()) {
      out_ << "Incorrect Usage. " << parsed.err.message() << "\n\n";
      ShowLevelHelp(top_);
      return kExitFailed;
    }
    const Parsed& p = parsed.value;
    if (p.IsSet("help")) return ShowLevelHelp(top_);
    if (p.IsSet("version")) return ShowVersion();
    if (p.rest.empty()) {
      if (!app_.action) return ShowLevelHelp(top_);
      return RunAction(app_.action, top_.options, p);
    }
    return Dispatch(top_, Args(p.rest));
  }

 private:
  static const Command* Find(const Level& level, std::string_view word) {
    for (const Command* c : level.commands) {
      if (c->HasName(word)) return c;
    }
    return nullptr;
  }

  Level GroupLevel(const Level& parent, const Command& group) const {
    Level level;
    level.helpName = parent.helpName + " " + group.name;
    level.group = &group;
    for (const Command& c : group.subcommands) level.commands.push_back(&c);
    level.commands.push_back(&helpCommand_);
    level.options = group.options;
    level.options.push_back(HelpOption());
    level.options.push_back(VersionOption());
    return level;
  }

  static std::vector<Option> LeafOptions(const Command& c) {
    std::vector<Option> options = c.options;
    options.push_back(HelpOption());
    return options;
  }

  // args[0] names a command of `level`.
  int Dispatch(const Level& level, Args args) {
    const Command* cmd = Find(level, args[0]);
    if (cmd == nullptr) return UnknownTopic(args[0]);
    args = args.subspan(1);
    if (!cmd->subcommands.empty()) return RunGroup(GroupLevel(level, *cmd), args);

    const std::vector<Option> options = LeafOptions(*cmd);
    const Result<Parsed> parsed =
        parseOptions(options, args, cmd->argumentsAsGiven ? Options::Leading : Options::Interspersed);
    if (!parsed.err.ok()) {
      out_ << "Incorrect Usage: " << parsed.err.message() << "\n\n";
      ShowCommandHelp(level, *cmd, options);
      return kExitFailed;
    }
    const Parsed& p = parsed.value;
    if (p.IsSet("help")) return ShowCommandHelp(level, *cmd, options);
    if (cmd == &helpCommand_) {
      if (p.rest.empty()) return ShowLevelHelp(level);
      const Command* topic = Find(level, p.rest[0]);
      if (topic == nullptr) return UnknownTopic(p.rest[0]);
      return ShowCommandHelp(level, *topic, topic->options);
    }
    if (!cmd->action) return kExitOk;
    return RunAction(cmd->action, options, p);
  }

  int RunGroup(const Level& level, Args args) {
    const Result<Parsed> parsed = parseOptions(level.options, args);
    if (!parsed.err.ok()) {
      out_ << "Incorrect Usage. " << parsed.err.message() << "\n\n";
      ShowLevelHelp(level);
      return kExitFailed;
    }
    const Parsed& p = parsed.value;
    if (p.IsSet("help")) return ShowLevelHelp(level);
    if (p.IsSet("version")) return ShowVersion();
    if (!p.rest.empty() && Find(level, p.rest[0]) != nullptr) return Dispatch(level, Args(p.rest));
    if (!level.group->action) return ShowLevelHelp(level);
    return RunAction(level.group->action, level.options, p);
  }

  int RunAction(const Action& action, const std::vector<Option>& options, const Parsed& p) {
    ParsedInvocation ctx(options, p, env_);
    return action(ctx).ok() ? kExitOk : kExitFailed;
  }

  int UnknownTopic(const std::string& word) {
    err_ << "No help topic for '" << word << "'\n";
    return kExitUnknownTopic;
  }

  int ShowVersion() {
    out_ << app_.name << " version " << app_.version << '\n';
    return kExitOk;
  }

  int ShowLevelHelp(const Level& level) {
    HelpPage page;
    page.helpName = level.helpName;
    page.version = app_.version;
    page.commands = level.commands;
    page.options = level.options;
    if (level.group == nullptr) {
      page.usage = app_.usage;
      app_.appHelp(out_, page);
    } else {
      page.name = level.group->name;
      page.usage = level.group->usage;
      page.argsUsage = level.group->argsUsage;
      page.description = level.group->description;
      app_.groupHelp(out_, page);
    }
    return kExitOk;
  }

  int ShowCommandHelp(const Level& level, const Command& cmd, const std::vector<Option>& options) {
    HelpPage page;
    page.helpName = level.helpName + " " + cmd.name;
    page.name = cmd.name;
    page.usage = cmd.usage;
    page.argsUsage = cmd.argsUsage;
    page.description = cmd.description;
    page.version = app_.version;
    for (const Command& c : cmd.subcommands) page.commands.push_back(&c);
    page.options = options;
    app_.commandHelp(out_, page);
    return kExitOk;
  }

  // Completion of the word after `args`. Without `typed` (the word is
  // not known) every candidate is listed as it is, or, when the last
  // argument starts with a dash, the names of that level's options that
  // begin with it. With `typed`, only the candidates that begin with what
  // it says are listed, each written as readline must insert it. Nothing
  // is run but a command's lister of candidates.
  void Complete(Args args, std::optional<std::string_view> typed) {
    TypedWord word;
    if (typed) {
      word = ReadTypedWord(*typed);
    } else if (!args.empty() && args.back().starts_with('-')) {
      word.text = args.back();
      args = args.first(args.size() - 1);
    }
    for (const Candidate& candidate : CandidatesFor(args, word.text)) {
      const std::string& c = candidate.word;
      // One candidate a line: a value that would break its line is left out.
      if (std::any_of(c.begin(), c.end(), isControl)) continue;
      if (!typed) {
        out_ << c << '\n';
      } else if (c.starts_with(word.text)) {
        out_ << ShellReplacement(word, c) << '\n';
      }
    }
  }

  // The described form: every candidate of the place, as it is, with its
  // description; the shell keeps those that fit and quotes them.
  void CompleteDescribed(Args args, std::string_view typed) {
    std::vector<std::string> words(args.begin(), args.end());
    std::string_view word = typed;
    std::string_view before;  // "--option=" of a word that gives an option's value
    if (const std::size_t eq = typed.find('='); typed.starts_with('-') && eq != std::string_view::npos) {
      words.emplace_back(typed.substr(0, eq));
      before = typed.substr(0, eq + 1);
      word = typed.substr(eq + 1);
    }
    for (const Candidate& c : CandidatesFor(Args(words), word)) {
      if (c.word.empty() || std::any_of(c.word.begin(), c.word.end(), isControl)) continue;
      std::string description = c.description;
      std::replace_if(description.begin(), description.end(), isControl, ' ');
      out_ << before << c.word;
      if (!description.empty()) out_ << '\t' << description;
      out_ << '\n';
    }
  }

  int PrintScript(std::string_view shell) {
    const auto it = app_.completionScripts.find(std::string(shell));
    if (it == app_.completionScripts.end()) {
      std::string known;
      for (const auto& [name, script] : app_.completionScripts) known += (known.empty() ? "" : ", ") + name;
      out_ << "Error: no completion for the shell \"" << text::Loggable(shell) << "\" (known: " << known << ")\n";
      return kExitFailed;
    }
    out_ << it->second;
    return kExitOk;
  }

  static bool isControl(char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }

  // What may stand in place of `word` after `args`: the names of the
  // commands at the level the arguments reach, the names of that level's
  // options when the word starts with a dash, or what the command reached
  // lists for that argument or option value.
  std::vector<Candidate> CandidatesFor(Args args, std::string_view word) {
    Level level = top_;
    Result<Parsed> parsed = parseOptions(level.options, args);
    if (!parsed.err.ok()) return {};
    // Stays the parse of the level reached: each group's parse replaces it.
    const Parsed& p = parsed.value;
    while (!p.rest.empty()) {
      const Command* cmd = Find(level, p.rest[0]);
      if (cmd == nullptr) return {};
      if (!cmd->subcommands.empty()) {
        level = GroupLevel(level, *cmd);
        parsed = parseOptions(level.options, Args(p.rest).subspan(1));
        if (!parsed.err.ok()) return {};
        continue;
      }
      const std::vector<Option> options = LeafOptions(*cmd);
      if (word.starts_with('-')) return OptionNames(options, word);
      // The help command completes with the topics of its level.
      if (cmd == &helpCommand_) return p.rest.size() == 1 ? CommandNames(level) : std::vector<Candidate>{};
      return ArgumentCandidates(*cmd, options, Args(p.rest).subspan(1));
    }
    if (word.starts_with('-')) return OptionNames(level.options, word);
    return CommandNames(level);
  }

  static std::vector<Candidate> CommandNames(const Level& level) {
    std::vector<Candidate> names;
    for (const Command* c : level.commands) {
      const std::string summary = CommandSummary(*c);
      names.emplace_back(c->name, summary);
      for (const std::string& alias : c->aliases) names.emplace_back(alias, summary);
    }
    return names;
  }

  // "--name" and "-n" of the options whose names begin with what follows
  // the dashes; after two dashes only the long names.
  static std::vector<Candidate> OptionNames(const std::vector<Option>& options, std::string_view prefix) {
    const bool longOnly = prefix.starts_with("--");
    const std::string_view stem = prefix.substr(longOnly ? 2 : 1);
    std::vector<Candidate> names;
    for (const Option& o : options) {
      for (const std::string& n : o.names) {
        if (longOnly && n.size() == 1) continue;
        if (n.starts_with(stem)) names.emplace_back((n.size() > 1 ? "--" : "-") + n, o.usage);
      }
    }
    return names;
  }

  // The candidates of the value of a string option that ends `args`, else
  // of the positional argument that follows them.
  static std::vector<Candidate> ArgumentCandidates(const Command& cmd, const std::vector<Option>& options,
                                                     Args args) {
    if (!args.empty()) {
      const std::string& last = args.back();
      if (last.size() > 1 && last[0] == '-' && last.find('=') == std::string::npos) {
        const Option* o = findOption(options, std::string_view(last).substr(last[1] == '-' ? 2 : 1));
        if (o != nullptr && !o->isBool) {
          return o->valueCandidates ? o->valueCandidates() : std::vector<Candidate>{};
        }
      }
    }
    const Result<Parsed> parsed = parseOptions(options, args, Options::Interspersed);
    if (!parsed.err.ok()) return {};
    const std::size_t at = parsed.value.rest.size();
    if (at >= cmd.argCandidates.size() || !cmd.argCandidates[at]) return {};
    return cmd.argCandidates[at]();
  }

  const App& app_;
  std::ostream& out_;
  std::ostream& err_;
  const Getenv& env_;
  const Command helpCommand_ = helpCommand();
  Level top_;
};

}  // namespace

Option HelpOption() { return Option{{"help", "h"}, "show help", true, "false", {}}; }

Option VersionOption() { return Option{{"version", "v"}, "print the version", true, "false", {}}; }

std::string CommandSummary(const Command& command) {
  const std::string_view d = command.description.empty() ? command.usage : command.description;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == ';' || (d[i] == '.' && (i + 1 == d.size() || d[i + 1] == ' '))) return std::string(d.substr(0, i));
  }
  return std::string(d);
}

bool Command::HasName(std::string_view word) const {
  if (word == name) return true;
  for (const std::string& a : aliases) {
    if (word == a) return true;
  }
  return false;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

int Run(const App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Getenv& env) {
  Args rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  Dispatcher dispatcher(app, out, err, env);
  return dispatcher.Run(rest);
}

}  // namespace quellor::commandtree
