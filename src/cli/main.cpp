// quellor: builds the command tree with the real handlers and runs it on
// the process arguments.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/tree.h"
#include "commands/commands.h"

int main(int argc, char** argv) {
  using namespace quellor;
  // One command and gone: a large answer (2,000 locations) is read, decoded
  // and sorted in memory that is better kept and reused than handed back
  // to the system and faulted in again.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  const cli::Handlers handlers{
      .login = commands::procLogin,
      .logout = commands::procLogout,
      .refresh = commands::procRefresh,
      .connect = commands::procConnect,
      .disconnect = commands::procDisconnect,
      .status = commands::procStatus,
      .showServer = commands::procShowServer,
      .listServers = commands::procListServers,
      .setServer = commands::procSetServer,
      .showProtocol = commands::procShowProtocol,
      .listProtocols = commands::procListProtocols,
      .setProtocol = commands::procSetProtocol,
      .showKillSwitch = commands::procShowKillSwitch,
      .killSwitchOn = commands::procKillSwitchOn,
      .killSwitchOff = commands::procKillSwitchOff,
  };
  const commandtree::App app = cli::QuellorApp(handlers, std::cout);
  return commandtree::Run(app, std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
