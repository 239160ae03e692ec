// Runs one Fetch as the service does, through the helper program, against
// the built-in account API address, trusting the
// system's authorities (or the CA file given as the only argument), and
// prints the outcome after Fetch's own output:
//   status=N / error=TEXT / userid=TEXT, one per line.
#include <cstdio>
#include <iostream>
#include <string>

#include "accountapi/helper.h"
#include "process/runner.h"

int main(int argc, char** argv) {
  quellor::LogSink log(std::cout);
  quellor::process::ProcessRunner runner;
  quellor::accountapi::HelperAccountApi api(QUELLOR_ACCOUNT_HELPER, runner, QUELLOR_ACCOUNT_API_URL, log,
                                            argc > 1 ? argv[1] : "");
  auto r = api.Fetch("  probe  ", "secret", "Quellor", "1.8", "linux", "Debian - 12");
  std::printf("\nstatus=%ld\nerror=%s\nuserid=%s\n", r.status, r.err.message().c_str(),
              r.settings.UserId.c_str());
  return 0;
}
