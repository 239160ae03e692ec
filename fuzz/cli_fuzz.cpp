// The client's command tree on any argument list: the input split at NUL
// bytes is argv after the program name. The actions only record that they
// ran and read their arguments and options, and every list of completion
// candidates is the same few names; help, version, completion (with the
// quoting of the word being typed) and the error paths run for real. No
// environment variable is set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tree.h"
#include "commandtree/commandtree.h"

namespace ct = quellor::commandtree;

namespace {

quellor::Error Touch(ct::Invocation& ctx) {
  // Ask for every name a quellor action reads, and an unknown one.
  for (const char* name : {"username", "password", "protocol", "server", "no-such-option"}) {
    (void)ctx.Option(name);
  }
  for (std::size_t i = 0; i < 3; ++i) (void)ctx.Arg(i);
  return ctx.HasArgs() ? quellor::Error::InvalidInput("arguments given") : quellor::Error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"quellor"};
  for (std::size_t start = 0; start <= input.size() && args.size() < 64;) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (input.empty()) args.pop_back();

  std::ostringstream out, err;
  // Completion lists names that need quoting, for the typed word to meet.
  const auto names = [](quellor::cli::Lister) -> ct::Candidates {
    return [] { return std::vector<ct::Candidate>{"France - Paris", "O'Brien \"$x\"", "fr.example", ""}; };
  };
  const ct::App app =
      quellor::cli::QuellorApp([](quellor::cli::Handler) { return ct::Action(Touch); }, names, out);
  const int status = ct::Run(app, args, out, err,
                             [](const std::string&) { return std::optional<std::string>(); });
  if (status != ct::kExitOk && status != ct::kExitFailed && status != ct::kExitUnknownTopic) {
    std::fprintf(stderr, "unexpected exit status %d\n", status);
    std::abort();
  }
  return 0;
}
