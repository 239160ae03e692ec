// quellor report: the problem report the service gathers, with the
// client's own version on top, written to a file of its own (mode 0600: it
// tells much about the host) or printed.
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "commands/handlers.h"
#include "commands/progress.h"
#include "common/file.h"
#include "common/text.h"

namespace quellor::commands {
namespace {

// The service runs a dozen tools, each within a few seconds.
constexpr std::chrono::seconds kReportWait{120};

std::string reportFileName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "quellor-report-%Y%m%d-%H%M%S.txt", &local);
  return name;
}

std::string absolute(const std::string& name) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return name;
  const std::string dir = cwd;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

Error Handlers::procReport(commandtree::Invocation& ctx) {
  Progress progress(deps_.progressFd);
  progress.Start("Gathering the report");
  const Result<std::string> gathered = deps_.client.WithTimeLimit(kReportWait).ServiceReport();
  progress.Stop();
  if (!gathered.err.ok()) return failed("could not gather the report", gathered.err);
  const std::string report = "== quellor ==\nquellor version " QUELLOR_VERSION "\n\n" + gathered.value;
  if (ctx.Option("stdout") == "true") {
    out_ << report << std::flush;
    return {};
  }
  const std::string path = absolute(reportFileName(deps_.now ? deps_.now() : std::time(nullptr)));
  if (Error err = file::WriteAtomically(path, report, 0600); !err.ok()) {
    return failed("could not write the report", err);
  }
  out_ << "Report written to " << text::Loggable(path) << "\n";
  return {};
}

}  // namespace quellor::commands
