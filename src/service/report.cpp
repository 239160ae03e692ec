// GET /report: the problem report, gathered as root for the member who asks.
#include <cstdlib>

#include "localapi/authtoken.h"
#include "problemreport/report.h"
#include "service/handlers.h"

namespace quellor::service {
namespace {

// Stands in for the tools when the service was given none.
problemreport::StoredSettings reported(const properties::ServiceProperties& p) {
  return {.IP = p.IP,
          .Port = p.Port,
          .Username = p.Username,
          .Password = p.Password,
          .ServerHostname = p.ServerHostname,
          .Protocol = p.Protocol,
          .UserSettings = p.UserSettings,
          .KillSwitch = p.KillSwitch,
          .KillSwitchLan = p.KillSwitchLan,
          .AutoConnect = p.AutoConnect};
}

class NoTools final : public process::Runner {
 public:
  process::RunResult Run(const std::vector<std::string>& argv, const process::RunOptions&) override {
    return {"", "", process::NotFoundError(argv.empty() ? "" : argv[0])};
  }
  std::string LookPath(const std::string&) override { return {}; }
};

}  // namespace

void Handlers::Report(httpserver::Context& ctx) {
  problemreport::Known known;
  known.serviceVersion = QUELLOR_VERSION;
  known.release = release_.GetOSVersionString().value;
  known.properties = reported(store_.Snapshot()->properties);
  known.state = status_.Line();
  // systemd names every run of a unit it starts.
  known.underSystemd = std::getenv("INVOCATION_ID") != nullptr;
  if (reportTools_.hostname) {
    if (Result<std::string> token = localapi::AuthToken(reportTools_.hostname); token.err.ok()) {
      known.tokens.push_back(token.value);
    }
  }
  problemreport::Places places;
  if (!reportTools_.targetPath.empty()) places.target = reportTools_.targetPath;
  NoTools none;
  process::Runner& runner = reportTools_.runner != nullptr ? *reportTools_.runner : none;
  ctx.Data(200, "text/plain; charset=utf-8", problemreport::Build(known, runner, places));
}

}  // namespace quellor::service
