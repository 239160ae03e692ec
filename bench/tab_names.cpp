// What a Tab after `quellor connect ` costs the client, both ways, in one
// program so that only the route differs: "records" asks for the whole
// location records (GET /settings/servers, as completion did before the
// names route), "names" for the names and host names alone (GET
// /servers/names, as it does now). Either way it decodes and sorts the
// answer and prints every name and host name, one a line, as the client
// does for bash. Run by tab_names.py against the service in its sandbox.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "serviceclient/serviceclient.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "records") != 0 && std::strcmp(argv[1], "names") != 0)) {
    std::fprintf(stderr, "usage: tab_names records|names\n");
    return 2;
  }
  const quellor::serviceclient::ServiceClient client =
      quellor::serviceclient::ServiceClient{}.WithTimeLimit(std::chrono::milliseconds(300));
  const auto list = std::strcmp(argv[1], "records") == 0 ? client.ServiceServersList() : client.ServiceServerNames();
  if (!list.err.ok()) {
    std::fprintf(stderr, "tab_names: %s\n", list.err.message().c_str());
    return 1;
  }
  std::string out;
  for (const auto& l : list.value) {
    out += l.Name + "\n";
    if (!l.Hostname.empty() && l.Hostname != l.Name) out += l.Hostname + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
