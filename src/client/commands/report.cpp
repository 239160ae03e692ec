#include "commands/report.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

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

Error ReportCommands::procReport(commandtree::Invocation& ctx) {
  Progress progress(console_.deps().progressFd);
  progress.Start("Gathering the report");
  const Result<std::string> gathered = console_.client().WithTimeLimit(kReportWait).ServiceReport();
  progress.Stop();
  if (!gathered.err.ok()) return console_.failed("could not gather the report", gathered.err);
  const std::string report = "== quellor ==\nquellor version " QUELLOR_VERSION "\n\n" + gathered.value;
  if (ctx.Option("stdout") == "true") {
    console_.out() << report << std::flush;
    return {};
  }
  const std::string path = absolute(reportFileName(console_.now()));
  if (Error err = file::WriteAtomically(path, report, 0600); !err.ok()) {
    return console_.failed("could not write the report", err);
  }
  console_.say("Report written to " + path);
  return {};
}

}  // namespace quellor::commands
