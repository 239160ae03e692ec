// What an operation on the host's connection came to: done, or the step
// at which it stopped and why. The connection owner gives it; the handlers
// answer by its step, so the two never share a text.
#pragma once

#include "common/error.h"
#include "process/runner.h"

namespace quellor::service {

struct Outcome {
  enum class Stop {
    kDone,
    kNothingUp,        // a disconnect found nothing to take down: the user's wish holds
    kNotLoggedIn,      // the step needs an account and nobody is logged in
    kServerLookup,     // the server is missing from the account's settings (err)
    kNoServer,         // no server is selected
    kRulesNotLoaded,   // the kill switch's rules could not be loaded (err)
    kRulesNotRemoved,  // ... could not be removed (err)
    kSettingNotSaved,  // the kill switch's setting could not be saved (err)
    kRecordNotSaved,   // another change of the record could not be saved (err)
    kProfileNotWritten,  // the profile could not be written (err; internal: a template fault)
    kRelayNotStarted,  // the local relay could not be started
    kToolFailed,       // a tool failed (run: its error and outputs)
  };
  Stop stop = Stop::kDone;
  Error err;
  process::RunResult run;

  bool done() const { return stop == Stop::kDone; }
};

}  // namespace quellor::service
