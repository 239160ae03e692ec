// The command actions with what they depend on made replaceable: the
// service client, the input descriptor, the output stream, the wait after
// choosing a server, and how the process ends. The free functions of
// commands.h run them with the production values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "commandtree/context.h"
#include "common/error.h"
#include "serviceclient/serviceclient.h"

namespace quellor::commands {

struct Deps {
  serviceclient::ServiceClient client;
  int inFd = 0;
  std::ostream* out = nullptr;                        // null: standard output
  std::function<void(std::chrono::seconds)> sleep;  // empty: really sleep
  std::function<void(int)> exit;                    // empty: flush and end the process
};

class Handlers {
 public:
  explicit Handlers(Deps deps);

  Error procLogin(commandtree::Context& ctx);
  Error procLogout(commandtree::Context& ctx);
  Error procRefresh(commandtree::Context& ctx);
  Error procConnect(commandtree::Context& ctx);
  Error procDisconnect(commandtree::Context& ctx);

  Error procShowServer(commandtree::Context& ctx);
  Error procListServers(commandtree::Context& ctx);
  Error procSetServer(commandtree::Context& ctx);
  Error procShowProtocol(commandtree::Context& ctx);
  Error procListProtocols(commandtree::Context& ctx);
  Error procSetProtocol(commandtree::Context& ctx);

 private:
  struct Credentials {
    std::string username;
    std::string password;
    Error err;
  };
  struct ServerInfo {
    std::string name;
    std::string hostname;
    Error err;
  };
  struct Target {
    std::string server;
    std::string protocol;
    Error err;
  };
  struct Listing {
    std::vector<std::string> names;
    std::vector<std::string> hostnames;
    Error err;
  };

  void checkAuthState(commandtree::Context& ctx);
  Credentials getUserInfoInteractive(std::string username, std::string password);
  Result<std::string> interact(const std::string& prompt, bool hidden);
  Target getServerInfo(commandtree::Context& ctx);
  ServerInfo getServer();
  ServerInfo getDefaultServer();
  Result<std::string> getProtocol();
  Result<std::string> getDefaultProtocol();

  Listing listNumberedServers();
  Result<std::string> getServerByNumber();
  Result<std::string> getServerByString(const std::string& text);
  Error updateServer(const std::string& serverName);
  Result<std::vector<std::string>> listNumberedProtocols();
  Result<std::string> getProtocolByNumber();
  Result<std::string> getProtocolByString(const std::string& text);
  Error updateProtocol(const std::string& protocol);
  Result<std::int64_t> getSelectionByNumber();
  // Asks for a number and returns the listed entry it names (1 is the first).
  Result<std::string> pickListed(const std::vector<std::string>& listed);

  Error fail(const char* prefix, const Error& err);  // prints the failure line
  void sleep(std::chrono::seconds d);
  void exit(int status);

  Deps deps_;
  std::ostream& out_;
};

}  // namespace quellor::commands
