// Column alignment, the option line and the framework's own help layouts.
#include <sstream>

#include "commandtree/commandtree.h"
#include "common/text.h"

namespace quellor::commandtree {
namespace {

constexpr std::size_t kColumnGap = 2;

std::size_t charCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    text::DecodeRune(s, pos, len);
    ++count;
  }
  return count;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string commandNames(const Command& c) {
  std::vector<std::string> names{c.name};
  names.insert(names.end(), c.aliases.begin(), c.aliases.end());
  return join(names, ", ");
}

void commandLines(std::ostream& out, const HelpPage& page) {
  for (const Command* c : page.commands) out << "   " << commandNames(*c) << '\t' << c->usage << '\n';
}

void optionLines(std::ostream& out, const HelpPage& page) {
  for (const Option& o : page.options) out << "   " << OptionLine(o) << '\n';
}

}  // namespace

std::string AlignColumns(std::string_view text) {
  struct Line {
    std::string_view first, second;
    bool tabbed;
    bool ended;  // followed by a line end
  };
  std::vector<Line> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      lines.push_back({line, {}, false, end != std::string_view::npos});
    } else {
      lines.push_back({line.substr(0, tab), line.substr(tab + 1), true, end != std::string_view::npos});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < lines.size();) {
    if (!lines[i].tabbed) {
      out += lines[i].first;
      if (lines[i].ended) out += '\n';
      ++i;
      continue;
    }
    std::size_t runEnd = i;
    std::size_t width = 0;
    for (; runEnd < lines.size() && lines[runEnd].tabbed; ++runEnd) {
      width = std::max(width, charCount(lines[runEnd].first));
    }
    for (; i < runEnd; ++i) {
      out += lines[i].first;
      out.append(width + kColumnGap - charCount(lines[i].first), ' ');
      out += lines[i].second;
      if (lines[i].ended) out += '\n';
    }
  }
  return out;
}

std::string OptionLine(const Option& option) {
  std::vector<std::string> names;
  for (const std::string& n : option.names) {
    std::string shown = (n.size() > 1 ? "--" : "-") + n;
    if (!option.isBool) shown += " value";
    names.push_back(std::move(shown));
  }
  std::string line = join(names, ", ") + '\t' + option.usage;
  if (option.isBool) {
    line += option.defaultValue == "true" ? " (default: true)" : " (default: false)";
  } else if (!option.defaultValue.empty()) {
    line += " (default: \"" + option.defaultValue + "\")";
  }
  if (!option.envVars.empty()) {
    std::vector<std::string> vars;
    for (const std::string& v : option.envVars) vars.push_back("$" + v);
    line += " [" + join(vars, ", ") + "]";
  }
  return line;
}

void DefaultAppHelp(std::ostream& out, const HelpPage& page) {
  std::ostringstream s;
  s << "NAME:\n   " << page.helpName << " - " << page.usage << "\n\n";
  s << "USAGE:\n   " << page.helpName << (page.options.empty() ? "" : " [global options]")
    << " command" << (page.options.empty() ? "" : " [command options]") << " [arguments...]\n";
  if (!page.version.empty()) s << "\nVERSION:\n   " << page.version << '\n';
  if (!page.description.empty()) s << "\nDESCRIPTION:\n   " << page.description << '\n';
  s << "\nCOMMANDS:\n";
  commandLines(s, page);
  if (!page.options.empty()) {
    s << "\nGLOBAL OPTIONS:\n";
    optionLines(s, page);
  }
  out << AlignColumns(s.str());
}

void DefaultCommandHelp(std::ostream& out, const HelpPage& page) {
  std::ostringstream s;
  s << "NAME:\n   " << page.helpName << " - " << page.usage << "\n\n";
  s << "USAGE:\n   " << page.helpName << (page.options.empty() ? "" : " [command options]") << ' '
    << (page.argsUsage.empty() ? "[arguments...]" : page.argsUsage) << '\n';
  if (!page.description.empty()) s << "\nDESCRIPTION:\n   " << page.description << '\n';
  if (!page.options.empty()) {
    s << "\nOPTIONS:\n";
    optionLines(s, page);
  }
  out << AlignColumns(s.str());
}

void DefaultGroupHelp(std::ostream& out, const HelpPage& page) {
  std::ostringstream s;
  s << "NAME:\n   " << page.helpName << " - " << page.usage << "\n\n";
  s << "USAGE:\n   " << page.helpName << " command" << (page.options.empty() ? "" : " [command options]")
    << ' ' << (page.argsUsage.empty() ? "[arguments...]" : page.argsUsage) << '\n';
  if (!page.description.empty()) s << "\nDESCRIPTION:\n   " << page.description << '\n';
  s << "\nCOMMANDS:\n";
  commandLines(s, page);
  if (!page.options.empty()) {
    s << "\nOPTIONS:\n";
    optionLines(s, page);
  }
  out << AlignColumns(s.str());
}

}  // namespace quellor::commandtree
