// The target as saved across restarts and reboots: a small JSON file of its
// own, written atomically, mode 0644 since it holds no secret, with the id
// of the boot that wrote it, so that the first start after a boot can tell
// itself from a restart of the service alone.
#pragma once

#include <string>
#include <tuple>

#include "common/error.h"
#include "jsonform/jsonform.h"
#include "supervisor/machine.h"
#include "supervisor/supervisor.h"

namespace quellor::supervisor {

// The file's record.
struct SavedTarget {
  supervisor::Target Target;
  std::string BootId;  // the kernel's id of the boot that wrote it

  static constexpr auto jsonFields() {
    using S = SavedTarget;
    using jsonform::Field;
    return std::make_tuple(Field("Target", &S::Target), Field("BootId", &S::BootId));
  }
};

class TargetFile final : public TargetStore {
 public:
  explicit TargetFile(std::string path, std::string bootIdPath = "/proc/sys/kernel/random/boot_id");

  struct Loaded {
    Target target;     // "disconnected" when none was saved or it could not be read
    bool boot = false; // the first start since the host booted
    Error err;         // what could not be read or written; the rest holds all the same
  };
  // Reads the saved target. A first start since the boot writes the file
  // anew with this boot's id, so that a restart later in the same boot is
  // not taken for one; a boot id that cannot be read makes no start a
  // first one.
  Loaded Load();

  Error Save(const Target& target) override;

 private:
  std::string path_;
  std::string bootIdPath_;
  std::string bootId_;  // this boot's, once Load has read it
};

}  // namespace quellor::supervisor
