// For tests that need a network of their own (links, routes, an nftables
// ruleset): moves the calling thread into a fresh network namespace, where
// nothing of the host's network can be seen or changed. Needs root; a test
// skips itself when it cannot have one.
//
//   TEST(..., ...) {
//     QUELLOR_ENTER_NETNS();
//     ...
//   }
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quellor::testsupport {

// Empty when the thread is now in a namespace of its own; else why not.
inline std::string EnterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  return {};
}

}  // namespace quellor::testsupport

#define QUELLOR_ENTER_NETNS()                                                            \
  do {                                                                                   \
    if (const std::string why = ::quellor::testsupport::EnterNetworkNamespace(); !why.empty()) { \
      GTEST_SKIP() << why;                                                               \
    }                                                                                    \
  } while (0)
