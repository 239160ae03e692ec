// The account commands: login, logout and refresh, each with a result line
// ("Login result: ...", "Login failed! ..."), and the automatic login that
// the commands needing a logged-in user run first: a failed one ends the
// process with status 1.
#pragma once

#include <functional>
#include <string>

#include "commands/console.h"
#include "commandtree/invocation.h"
#include "common/error.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

class AccountCommands {
 public:
  // Keeps a reference to `console`, which must outlive it.
  explicit AccountCommands(Console& console) : console_(console) {}

  Error procLogin(commandtree::Invocation& ctx);
  Error procLogout(commandtree::Invocation& ctx);
  Error procRefresh(commandtree::Invocation& ctx);

  // Before a command that needs a logged-in user: asks for the user name
  // and password when nobody is, and logs in; ends the process when the
  // service cannot say or the login fails.
  void checkAuthState(commandtree::Invocation& ctx);

 private:
  // A login, logout or refresh: what it is called in its result line
  // ("WHAT result: TEXT", "WHAT failed! TEXT"), what could not be done
  // when the service gives no answer, and what the progress line says.
  struct AccountAction {
    const char* name;
    const char* failure;
    std::string waiting;
  };
  struct Credentials {
    std::string username;
    std::string password;
  };

  Error accountAction(const AccountAction& action, const std::function<serviceclient::ActionResult()>& request);
  // Asks for what is not given.
  Result<Credentials> getUserInfoInteractive(std::string username, std::string password);

  Console& console_;
};

}  // namespace quellor::commands
