/*
 * Keeps the target in a JSON file together with a boot id, and compares that id with the running
 * kernel's to recognize a first start. Load must come before Save, which writes the id that Load
 * has read.
 */
#include "supervisor/target_file.h"

#include "common/file.h"
#include "common/text.h"

namespace quellor::supervisor {

TargetFile::TargetFile(std::string path, std::string bootIdPath)
    : path_(std::move(path)), bootIdPath_(std::move(bootIdPath)) {}

TargetFile::Loaded TargetFile::Load() {
  Loaded loaded;
  if (Result<std::string> id = file::ReadWhole(bootIdPath_, 256); id.err.ok()) {
    bootId_ = std::string(text::TrimSpace(id.value));
  }
  SavedTarget saved;
  Result<std::string> text = file::ReadWhole(path_, 64 * 1024);
  if (text.err.ok()) {
    if (Error err = jsonform::Read(text.value, saved); !err.ok()) {
      saved = {};
      loaded.err = Error::InvalidInput("read " + path_ + ": " + err.message());
    }
  } else if (!text.err.IsNotFound()) {
    loaded.err = text.err;
  }
  loaded.target = saved.Target;
  // A missing or malformed file leaves BootId empty, which differs from any id read, so that start
  // counts as the first and the file is written anew.
  loaded.boot = !bootId_.empty() && saved.BootId != bootId_;
  if (loaded.boot) {
    // An earlier read error is kept in preference to this one.
    if (Error err = Save(loaded.target); !err.ok() && loaded.err.ok()) loaded.err = err;
  }
  return loaded;
}

Error TargetFile::Save(const Target& target) {
  return file::WriteAtomically(path_, jsonform::Write(SavedTarget{target, bootId_}, jsonform::Layout::Indented),
                               0644);
}

}  // namespace quellor::supervisor
