// The service's record: the properties as last saved, published as an
// immutable snapshot that readers take without waiting for a save, and
// changed only through Change(), which saves before it publishes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "service/properties.h"
#include "accountsettings/settings.h"

namespace quellor::service {

// The account settings and their list of locations as the GET routes
// answer them. Written when the settings change rather than per request.
// The list is kept as the part of the settings' text that it is; both
// are answered from here without a copy.
struct WrittenSettings {
  std::string text;
  std::size_t settingsSize = 0;
  std::size_t locationsAt = 0;
  std::size_t locationsSize = 0;
  std::string_view Settings() const { return std::string_view(text).substr(0, settingsSize); }
  std::string_view Locations() const { return std::string_view(text).substr(locationsAt, locationsSize); }
  // GET /servers/names's answer (localapi/servernames.h).
  std::string names;
};

// The written form of `settings`.
std::shared_ptr<const WrittenSettings> WriteSettings(const accountsettings::Settings& settings);

// The record with the written form of its settings. Never changed once
// published: a change publishes a new one, so a reader holds the one it
// took for as long as it needs, without a lock.
struct State {
  properties::ServiceProperties properties;
  std::shared_ptr<const WrittenSettings> written;

  // A user is logged in when the stored user name is not blank.
  bool LoggedIn() const;
};

// A change in the making: a copy of the current record to edit.
struct Draft {
  properties::ServiceProperties properties;
  // Set by an edit that gives the record new account settings; null: the
  // settings stay as they are written now.
  std::shared_ptr<const WrittenSettings> written;
  // Cleared by an edit that finds nothing to change: nothing is saved.
  bool save = true;
};

class Store {
 public:
  // Starts from the defaults; `propertiesPath` is where Load reads and
  // Change saves.
  explicit Store(std::string propertiesPath);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // Reads the properties file; on any error starts from the defaults,
  // silently and without writing the file.
  void Load() EXCLUDES(saveMutex_, stateMutex_);

  // The record as last published.
  std::shared_ptr<const State> Snapshot() const EXCLUDES(stateMutex_);

  // Edits a copy of the record, saves it and publishes it, one change
  // after another in the order they were accepted. A failed save is
  // returned and changes nothing, so the record stays what the file holds.
  // `edit` runs under the change lock: it must not wait on the network, a
  // tool or another change.
  Error Change(const std::function<void(Draft&)>& edit) EXCLUDES(saveMutex_, stateMutex_);

 private:
  const std::string path_;
  // Lock order: saveMutex_, then stateMutex_. stateMutex_ is never held
  // across a save: readers only ever wait for a pointer copy.
  //
  // Serialises the changes: each reads the state, saves the changed record
  // and publishes it before the next begins, so changes reach the file and
  // the readers in the order they were accepted.
  mutable Mutex saveMutex_ ACQUIRED_BEFORE(stateMutex_);
  // Held only to take or swap the state's pointer.
  mutable Mutex stateMutex_;
  std::shared_ptr<const State> state_ GUARDED_BY(stateMutex_);
};

}  // namespace quellor::service
