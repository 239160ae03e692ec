// The settings of localapi/settingrows.h bound to the service: each row's
// handlers (the show and the choice it makes, with how long each may
// wait), and the stored member that holds it, found in the record by the
// row's property name. The route table (routes.h) adds their routes from
// here.
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "httpserver/router.h"
#include "localapi/settingrows.h"
#include "service/handlers.h"
#include "service/properties.h"

namespace quellor::service {

// The record's on/off member written under `name`; null when it has none.
constexpr bool properties::ServiceProperties::*StoredSwitch(std::string_view name) {
  using P = properties::ServiceProperties;
  bool P::*found = nullptr;
  std::apply(
      [&](const auto&... field) {
        auto match = [&](const auto& f) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, jsonform::Field<P, bool>>) {
            if (found == nullptr && f.name == name) found = f.member;
          }
        };
        (match(field), ...);
      },
      P::jsonFields());
  return found;
}

struct SettingBinding {
  const localapi::Setting* row;
  void (Handlers::*show)(httpserver::Context&);
  httpserver::Blocking showBlocking;
  void (Handlers::*choose)(httpserver::Context&, const localapi::SettingChoice&);
  httpserver::Blocking chooseBlocking;
  bool properties::ServiceProperties::*stored;
};

// In the order of localapi::kSettings. The kill switch's show asks the
// firewall whether its rules are in force; auto-connect's choice only
// saves the record.
inline constexpr std::array<SettingBinding, localapi::kSettings.size()> kSettingBindings = {{
    {&localapi::kKillSwitch, &Handlers::KillSwitchShow, httpserver::Blocking::Maybe, &Handlers::KillSwitchChoose,
     httpserver::Blocking::OnTools, StoredSwitch(localapi::kKillSwitch.property)},
    {&localapi::kLanAccess, &Handlers::KillSwitchLanShow, httpserver::Blocking::Never, &Handlers::KillSwitchLanChoose,
     httpserver::Blocking::OnTools, StoredSwitch(localapi::kLanAccess.property)},
    {&localapi::kLockdown, &Handlers::LockdownShow, httpserver::Blocking::Never, &Handlers::LockdownChoose,
     httpserver::Blocking::OnTools, StoredSwitch(localapi::kLockdown.property)},
    {&localapi::kAutoConnect, &Handlers::AutoConnectShow, httpserver::Blocking::Never, &Handlers::AutoConnectChoose,
     httpserver::Blocking::Maybe, StoredSwitch(localapi::kAutoConnect.property)},
}};

constexpr bool bindsEveryRow() {
  for (std::size_t i = 0; i < kSettingBindings.size(); ++i) {
    if (kSettingBindings[i].row != localapi::kSettings[i] || kSettingBindings[i].stored == nullptr) return false;
  }
  return true;
}
static_assert(bindsEveryRow(), "each setting is bound in its row's place to a stored on/off member");

}  // namespace quellor::service
