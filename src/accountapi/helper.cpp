#include "accountapi/helper.h"

#include <filesystem>
#include <utility>

namespace quellor::accountapi {

HelperAccountApi::HelperAccountApi(std::string helperPath, process::Runner& runner, std::string baseUrl,
                                   LogSink& log, std::string caFile, FetchLimits limits)
    : AccountApi(std::move(baseUrl), log, std::move(caFile), limits),
      helperPath_(std::move(helperPath)),
      runner_(runner) {}

Result<Answer> HelperAccountApi::exchange(const Headers& headers) const {
  if (helperPath_.empty()) {
    return {{}, Error::NotFound(std::string(kHelperName) + ": the program's own folder is unknown")};
  }
  const std::string request = EncodeRequest(endpoint(), headers);
  process::RunOptions options{
      .name = kHelperName,
      .limit = endpoint().limits.total + endpoint().limits.helperGrace,
      .input = request,
      // The largest body, its framing and an error text.
      .outputKept = kMaxAnswerBytes + 64 * 1024,
  };
  process::RunResult run = runner_.Run({helperPath_}, options);
  if (!run.err.ok()) {
    std::string message = run.err.message();
    // The runner names the helper in every text but an exit status or a signal.
    if (run.err.IsToolFailed()) message = std::string(kHelperName) + ": " + message;
    const size_t end = run.stderrText.find('\n');
    if (!run.stderrText.empty()) message += ": " + run.stderrText.substr(0, end);
    return {{}, Error::OfKind(run.err.kind(), std::move(message))};
  }
  return DecodeAnswer(run.stdoutText);
}

std::string HelperPath(std::string_view relativeDir) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The empty path is what exchange() later reports as not found.
  if (ec || self.empty()) return {};
  return (self.parent_path() / relativeDir / kHelperName).lexically_normal().string();
}

}  // namespace quellor::accountapi
