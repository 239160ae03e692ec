// Which profile NetworkManager holds while a connection is kept up across
// a change of the selection: a profile put in place without loading it
// leaves NetworkManager on the one before, and the supervisor's retries
// of the kept target load that one, not the stored selection's. Says,
// before a connect, whether the profile it needs must be loaded anew.
#pragma once

#include <optional>

#include "localapi/choice.h"

namespace quellor::service {

// The server (by host name) and protocol a profile is written for.
using ProfileKey = localapi::Choice;

class KeptProfile {
 public:
  // After the profile for `chosen` took the place of `before`'s (the same
  // selection unless `changed`): loaded, or only put in place
  // (`placedOnly`) while the connection wanted stays up.
  void Installed(bool placedOnly, bool changed, const ProfileKey& before, const ProfileKey& chosen);

  // Whether NetworkManager must be given the profile for `wanted` anew,
  // `stored` being the stored selection.
  bool NeedsLoading(const ProfileKey& wanted, const ProfileKey& stored) const;

  // After the profile for `wanted` was written and loaded.
  void Loaded(const ProfileKey& wanted, const ProfileKey& stored);

 private:
  // The selection whose profile NetworkManager holds when it is not the
  // stored one: a selection changed while a connection was wanted, or a
  // retry of the kept target after it. Empty: the stored selection's.
  std::optional<ProfileKey> loadedOther_;
  // A profile was put in place without loading it: the stored selection's
  // file may say more than NetworkManager holds (new addresses of the same
  // server).
  bool placedUnloaded_ = false;
};

}  // namespace quellor::service
