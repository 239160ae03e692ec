#include "service/store.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "jsonform/jsonform.h"
#include "localapi/servernames.h"

namespace quellor::service {

namespace {

// A state to publish; once the last reader lets go of it, the pages it
// freed go back to the system.
std::shared_ptr<const State> makeState(properties::ServiceProperties properties,
                                       std::shared_ptr<const WrittenSettings> written) {
  return std::shared_ptr<const State>(new State{std::move(properties), std::move(written)}, [](const State* state) {
    delete state;
    // The record of an account holds thousands of small blocks; without
    // this the heap would keep the pages they leave.
    ::malloc_trim(0);
  });
}

std::shared_ptr<const State> stateOf(properties::ServiceProperties properties) {
  std::shared_ptr<const WrittenSettings> written = WriteSettings(properties.UserSettings);
  return makeState(std::move(properties), std::move(written));
}

}  // namespace

std::shared_ptr<const WrittenSettings> WriteSettings(const accountsettings::Settings& settings) {
  WrittenSettings written;
  written.text = jsonform::Write(settings);
  written.settingsSize = written.text.size();
  const std::string locations = jsonform::Write(settings.Vpn.Locations);
  written.locationsAt = written.text.find(locations);
  if (written.locationsAt == std::string::npos) {
    // Not written the same way inside the settings: kept after them.
    written.locationsAt = written.text.size();
    written.text += locations;
  }
  written.locationsSize = locations.size();
  std::vector<accountsettings::LocationName> byName;
  for (const accountsettings::QuellorServer& l : settings.Vpn.Locations.value_or(std::vector<accountsettings::QuellorServer>{})) {
    byName.push_back({l.Hostname, l.Name});
  }
  std::stable_sort(byName.begin(), byName.end(), accountsettings::ByName{});
  localapi::ServerNamesJson names;
  for (accountsettings::LocationName& l : byName) {
    names.names.push_back(std::move(l.Name));
    names.hostnames.push_back(std::move(l.Hostname));
  }
  written.names = jsonform::Write(names);
  return std::make_shared<const WrittenSettings>(std::move(written));
}

bool State::LoggedIn() const { return !text::TrimSpace(properties.Username).empty(); }

Store::Store(std::string propertiesPath) : path_(std::move(propertiesPath)) {
  auto state = stateOf(properties::NewServiceProperties());
  MutexLock lock(stateMutex_);
  state_ = std::move(state);
}

void Store::Load() {
  properties::ServiceProperties loaded;
  if (!loaded.Load(path_).ok()) loaded = properties::NewServiceProperties();
  auto state = stateOf(std::move(loaded));
  MutexLock saving(saveMutex_);
  MutexLock lock(stateMutex_);
  state_ = std::move(state);
}

std::shared_ptr<const State> Store::Snapshot() const {
  MutexLock lock(stateMutex_);
  return state_;
}

Error Store::Change(const std::function<void(Draft&)>& edit) {
  MutexLock lock(saveMutex_);
  // Only changes take saveMutex_, so the state cannot move under this one.
  const std::shared_ptr<const State> current = Snapshot();
  Draft draft{current->properties, nullptr};
  edit(draft);
  if (!draft.save) return {};
  if (Error err = draft.properties.Save(path_); !err.ok()) return err;
  auto next = makeState(std::move(draft.properties), draft.written ? std::move(draft.written) : current->written);
  std::shared_ptr<const State> old;
  {
    MutexLock state(stateMutex_);
    old = std::exchange(state_, std::move(next));
  }
  // The last reference to the old state, if no reader holds it, goes here,
  // outside the lock.
  return {};
}

}  // namespace quellor::service
