#include "service/keptprofile.h"

namespace quellor::service {

void KeptProfile::Installed(bool placedOnly, bool changed, const ProfileKey& before, const ProfileKey& chosen) {
  if (!placedOnly) {
    loadedOther_.reset();
    placedUnloaded_ = false;
    return;
  }
  placedUnloaded_ = true;
  if (!changed) return;
  // NetworkManager still holds what it held before the file changed.
  if (!loadedOther_) loadedOther_ = before;
  if (*loadedOther_ == chosen) loadedOther_.reset();
}

bool KeptProfile::NeedsLoading(const ProfileKey& wanted, const ProfileKey& stored) const {
  const ProfileKey held = loadedOther_ ? *loadedOther_ : stored;
  return !(held == wanted && !(wanted == stored && placedUnloaded_));
}

void KeptProfile::Loaded(const ProfileKey& wanted, const ProfileKey& stored) {
  placedUnloaded_ = false;
  if (wanted == stored) {
    loadedOther_.reset();
  } else {
    loadedOther_ = wanted;
  }
}

}  // namespace quellor::service
