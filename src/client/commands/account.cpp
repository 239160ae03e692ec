#include "commands/account.h"

#include <utility>

#include "commands/progress.h"

namespace quellor::commands {

Result<AccountCommands::Credentials> AccountCommands::getUserInfoInteractive(std::string username,
                                                                          std::string password) {
  if (username.empty()) {
    auto r = console_.interact("Username", false);
    if (!r.err.ok()) return {{}, r.err};
    username = std::move(r.value);
  }
  if (password.empty()) {
    auto r = console_.interact("Password", true);
    if (!r.err.ok()) return {{}, r.err};
    password = std::move(r.value);
  }
  return {{std::move(username), std::move(password)}, {}};
}

void AccountCommands::checkAuthState(commandtree::Invocation&) {
  const Error state = console_.client().ServiceAuthState();
  if (state.ok()) return;
  if (!state.IsUnauthorized()) {
    // Nobody to log in to: say so before asking anything.
    console_.failed("could not ask quellorservice who is logged in", state);
    console_.exit(1);
    return;
  }
  console_.out() << "Missing login details, please enter them now\n";
  const Result<Credentials> c = getUserInfoInteractive("", "");
  if (!c.err.ok()) return;  // the command goes on and meets the refusal itself
  Progress progress(console_.deps().progressFd);
  progress.Start("Logging in as " + c.value.username);
  const auto r = console_.client().ServiceLogin(c.value.username, c.value.password);
  progress.Stop();
  if (!r.err.ok() || r.refused()) {
    console_.say("Login failed! " + r.text);
    console_.exit(1);
  }
}

Error AccountCommands::procLogin(commandtree::Invocation& ctx) {
  std::string username = Trimmed(ctx.Arg(0));
  std::string password = Trimmed(ctx.Arg(1));
  if (username.empty() || password.empty()) {
    // Asking for a password the service cannot take would waste it.
    if (Error state = console_.client().ServiceAuthState(); state.IsNoAnswer()) {
      return console_.failed("could not log in", state);
    }
    Result<Credentials> c = getUserInfoInteractive(std::move(username), std::move(password));
    if (!c.err.ok()) return c.err;
    username = std::move(c.value.username);
    password = std::move(c.value.password);
  }
  return accountAction({"Login", "could not log in", "Logging in as " + username},
                       [&] { return console_.client().ServiceLogin(username, password); });
}

Error AccountCommands::procLogout(commandtree::Invocation&) {
  return accountAction({"Logout", "could not log out", "Logging out"},
                       [&] { return console_.client().ServiceLogout(); });
}

Error AccountCommands::procRefresh(commandtree::Invocation&) {
  return accountAction({"Refresh", "could not refresh the server list", "Refreshing the server list"},
                       [&] { return console_.client().ServiceRefresh(); });
}

Error AccountCommands::accountAction(const AccountAction& action,
                                     const std::function<serviceclient::ActionResult()>& request) {
  Progress progress(console_.deps().progressFd);
  progress.Start(action.waiting);
  const serviceclient::ActionResult r = request();
  progress.Stop();
  if (!r.answered()) return console_.failed(action.failure, r.err);
  if (!r.err.ok() || r.refused()) {
    console_.say(std::string(action.name) + " failed! " + r.text);
    return !r.err.ok() ? r.err : Error::Rejected(r.refusal);
  }
  console_.say(std::string(action.name) + " result: " + r.text);
  return {};
}

}  // namespace quellor::commands
