// quellor: builds the command tree on the real handlers and runs it on the
// process arguments.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/tree.h"
#include "commands/handlers.h"

int main(int argc, char** argv) {
  using namespace quellor;
  // One command and gone: a large answer (2,000 locations) is read, decoded
  // and sorted in memory that is better kept and reused than handed back
  // to the system and faulted in again.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  // The service's fixed address and the process's own terminal.
  commands::Handlers handlers(commands::Deps{serviceclient::ServiceClient{}, 0, nullptr, {}, {}});
  const commandtree::App app = cli::QuellorApp(cli::BindTo(handlers), cli::ListersOf(handlers), std::cout);
  return commandtree::Run(app, std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
