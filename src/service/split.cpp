// Split tunnelling's routes: what is outside the tunnel, and the changes.
// The caller's uid is the one the kernel named for its socket; only root
// may exclude another user's process.
#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "common/text.h"
#include "hostnet/lan.h"
#include "jsonform/jsonform.h"
#include "localapi/split.h"
#include "service/handlers.h"
#include "split/subnets.h"

namespace quellor::service {

namespace {

using httpserver::Context;
using Status = std::map<std::string, std::string>;

void answerError(Context& ctx, const Error& err) {
  // Not 403: that is the answer to a caller who may not use the API at all.
  const int code = err.IsInvalidInput() ? 400 : err.IsRejected() ? 409 : err.IsNotFound() ? 404 : 500;
  if (code == 500) ctx.AttachError(err.message());
  ctx.JSON(code, jsonform::Write(Status{{"status", err.message()}}));
}

// Root may name any process; nobody else but its own.
std::optional<uid_t> callerOf(const Context& ctx) {
  const std::optional<uid_t> owner = ctx.request().peer.owner;
  if (owner && *owner == 0) return std::nullopt;
  // A peer the kernel could not name is never admitted; stay strict.
  return owner ? owner : std::optional<uid_t>(static_cast<uid_t>(-1));
}

Result<pid_t> pidOf(const Context& ctx) {
  const std::string given = ctx.Param("pid");
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), pid);
  if (ec != std::errc() || end != given.data() + given.size() || pid <= 0) {
    return {0, Error::InvalidInput("no process ID: " + text::Loggable(given))};
  }
  return {pid, {}};
}

}  // namespace

void Handlers::SplitList(Context& ctx) {
  localapi::SplitJson out;
  if (splitter_) {
    const split::Listing listing = splitter_->List();
    for (const split::ExcludedProgram& p : listing.programs) {
      out.Programs->push_back({p.pid, p.user, p.command});
    }
    for (const hostnet::Prefix& s : listing.subnets) out.Subnets->push_back(s.Text());
  }
  ctx.JSON(200, jsonform::Write(out));
}

void Handlers::SplitProgramAdd(Context& ctx) {
  const Result<pid_t> pid = pidOf(ctx);
  if (!pid.err.ok()) return answerError(ctx, pid.err);
  if (!splitter_) return answerError(ctx, Error::Internal("split tunnelling is not set up"));
  if (Error err = splitter_->AddProgram(pid.value, callerOf(ctx)); !err.ok()) return answerError(ctx, err);
  ctx.JSON(200, jsonform::Write(Status{{"status", localapi::kSplitProgramOut}}));
}

void Handlers::SplitProgramRemove(Context& ctx) {
  const Result<pid_t> pid = pidOf(ctx);
  if (!pid.err.ok()) return answerError(ctx, pid.err);
  if (!splitter_) return answerError(ctx, Error::Internal("split tunnelling is not set up"));
  if (Error err = splitter_->RemoveProgram(pid.value, callerOf(ctx)); !err.ok()) return answerError(ctx, err);
  ctx.JSON(200, jsonform::Write(Status{{"status", localapi::kSplitProgramBack}}));
}

void Handlers::SplitSubnetAdd(Context& ctx) { changeSubnet(ctx, true); }

void Handlers::SplitSubnetRemove(Context& ctx) { changeSubnet(ctx, false); }

void Handlers::changeSubnet(Context& ctx, bool add) {
  if (!splitter_) return answerError(ctx, Error::Internal("split tunnelling is not set up"));
  // What the tunnel needs for itself: its server, and the tunnel's own
  // networks while it is up.
  std::vector<hostnet::Prefix> kept;
  if (protection_) {
    if (const std::optional<killswitch::Passage> passage = protection_->WantedConnection()) {
      if (Result<hostnet::Prefix> server = hostnet::Prefix::Parse(passage->serverAddress); server.err.ok()) {
        kept.push_back(server.value);
      }
    }
  }
  const Result<ConnectionStatus> live = connection_.Status();
  if (live.err.ok()) {
    for (const std::string& address : live.value.live.addresses) {
      if (std::optional<hostnet::Prefix> net = split::NetworkOf(address)) kept.push_back(*net);
    }
  }
  // Taking a subnet back needs no check but its form.
  const Result<hostnet::Prefix> subnet =
      split::SubnetFromSegments(ctx.Param("address"), ctx.Param("length"), add ? kept : std::vector<hostnet::Prefix>{});
  if (!subnet.err.ok()) return answerError(ctx, subnet.err);
  const std::string text = subnet.value.Text();
  bool known = false;
  std::vector<hostnet::Prefix> now;
  Error saved = store_.Change([&](Draft& next) {
    std::vector<std::string> list = next.properties.SplitSubnets.value_or(std::vector<std::string>{});
    known = std::find(list.begin(), list.end(), text) != list.end();
    if (add == known) {
      next.save = false;
    } else if (add) {
      list.push_back(text);
    } else {
      std::erase(list, text);
    }
    for (const std::string& s : list) {
      if (Result<hostnet::Prefix> p = hostnet::Prefix::Parse(s); p.err.ok()) now.push_back(p.value);
    }
    if (list.empty()) {
      next.properties.SplitSubnets.reset();
    } else {
      next.properties.SplitSubnets = std::move(list);
    }
  });
  if (!saved.ok()) {
    ctx.AttachError("Could not save settings: " + saved.message());
    return ctx.JSON(500, jsonform::Write(Status{{"error", saved.message()}, {"status", "Could not save settings"}}));
  }
  if (!add && !known) return answerError(ctx, Error::NotFound(text + " is not outside the tunnel"));
  splitter_->SetSubnets(std::move(now));
  ctx.JSON(200, jsonform::Write(Status{{"status", add ? localapi::kSplitSubnetOut : localapi::kSplitSubnetBack}}));
}

}  // namespace quellor::service
