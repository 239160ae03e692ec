// A RelayHost for tests: binds nothing and ends nothing, but notes "end
// relay" in the recording runner's order of calls, and can refuse the
// socket.
#pragma once

#include "networkmanager/networkmanager.h"
#include "support/recording_runner.h"

namespace quellor::testsupport {

class FakeRelayHost final : public networkmanager::RelayHost {
 public:
  explicit FakeRelayHost(RecordingRunner& runner) : runner_(runner) {}
  // The descriptor handed on; never opened, as the recording runner starts
  // nothing.
  static constexpr int kSocket = 1000;

  Result<int> ListeningSocket(std::int64_t port) override {
    if (!socketError.ok()) return {-1, socketError};
    lastPort = port;
    return {kSocket, {}};
  }
  void EndRelay() override { runner_.Note("end relay"); }
  std::vector<std::uint32_t> TunnelUsers() override { return {0, 102}; }

  Error socketError;
  std::int64_t lastPort = 0;

 private:
  RecordingRunner& runner_;
};

}  // namespace quellor::testsupport
