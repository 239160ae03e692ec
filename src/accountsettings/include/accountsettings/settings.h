// The account settings records, their field lists (the JSON form), and the
// look-ups over them: by host name, by display name, by either; the
// system's protocol identifiers an account allows and the preferred one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "jsonform/jsonform.h"

namespace quellor::accountsettings {

template <class T>
using List = std::optional<std::vector<T>>;  // nullopt: absent (null)

// The most bytes a string of the account may have, by kind; a longer one
// is refused as it is read, like any other field that does not fit (the
// field keeps what it had, the first problem is reported).
inline constexpr std::size_t kNameBytes = 256;   // names, host names, regions, ids
inline constexpr std::size_t kCodeBytes = 64;    // addresses, country codes, protocols, levels
inline constexpr std::size_t kLinkBytes = 2048;  // links and e-mail addresses

struct QuellorServer {
  std::string CountryCode;
  std::string Hostname;
  std::string IP;
  float Latitude = 0;
  float Longitude = 0;
  std::string Name;
  List<std::string> Protocols;
  std::int8_t Rank = 0;
  std::string Region;

  // "%s - %s - %s - %s" of Name, Hostname, Region, CountryCode.
  std::string String() const;

  friend bool operator==(const QuellorServer&, const QuellorServer&) = default;

  static constexpr auto jsonFields() {
    using S = QuellorServer;
    using jsonform::Field;
    return std::make_tuple(Field("CountryCode", &S::CountryCode, kCodeBytes), Field("Hostname", &S::Hostname, kNameBytes),
                           Field("IP", &S::IP, kCodeBytes), Field("Latitude", &S::Latitude),
                           Field("Longitude", &S::Longitude), Field("Name", &S::Name, kNameBytes),
                           Field("Protocols", &S::Protocols, kCodeBytes), Field("Rank", &S::Rank),
                           Field("Region", &S::Region, kNameBytes));
  }
};

// A location as the list of names shows it: its host name and name only.
// A long list read into these skips every other member unread.
struct LocationName {
  std::string Hostname;
  std::string Name;

  friend bool operator==(const LocationName&, const LocationName&) = default;

  static constexpr auto jsonFields() {
    using S = LocationName;
    using jsonform::Field;
    return std::make_tuple(Field("Hostname", &S::Hostname, kNameBytes), Field("Name", &S::Name, kNameBytes));
  }
};

struct SettingsVpnOptFW {
  bool Available = false;
  bool Enabled = false;

  friend bool operator==(const SettingsVpnOptFW&, const SettingsVpnOptFW&) = default;

  static constexpr auto jsonFields() {
    using S = SettingsVpnOptFW;
    using jsonform::Field;
    return std::make_tuple(Field("Available", &S::Available), Field("Enabled", &S::Enabled));
  }
};

struct SettingsVpn {
  std::string AccountLevel;
  List<QuellorServer> Locations;
  SettingsVpnOptFW OptVpnFW;
  List<std::string> Protocols;

  friend bool operator==(const SettingsVpn&, const SettingsVpn&) = default;

  static constexpr auto jsonFields() {
    using S = SettingsVpn;
    using jsonform::Field;
    return std::make_tuple(Field("AccountLevel", &S::AccountLevel, kCodeBytes),
                           Field("Locations", &S::Locations), Field("OptVpnFW", &S::OptVpnFW),
                           Field("Protocols", &S::Protocols, kCodeBytes));
  }
};

struct SettingsRegistry {
  std::string ControlPanel;
  std::string ControlPanelAuth;
  std::string ControlPanelForgotPassword;
  std::string ControlPanelStorageRefer;
  std::string ControlPanelVpnManage;
  std::string ControlPanelVpnRefer;
  std::string StorageCheckUpdate;
  std::string StorageDavUrl;
  std::string StorageDesktopFeedback;
  std::string StorageFeedback;
  std::string StorageFreeSignupApi;
  std::string StorageSettings;
  std::string StorageUpgrade;
  std::string StorageWebApp;
  std::string Support;
  std::string SupportEmail;

  friend bool operator==(const SettingsRegistry&, const SettingsRegistry&) = default;

  static constexpr auto jsonFields() {
    using S = SettingsRegistry;
    using jsonform::Field;
    return std::make_tuple(
        Field("ControlPanel", &S::ControlPanel, kLinkBytes), Field("ControlPanelAuth", &S::ControlPanelAuth, kLinkBytes),
        Field("ControlPanelForgotPassword", &S::ControlPanelForgotPassword, kLinkBytes),
        Field("ControlPanelStorageRefer", &S::ControlPanelStorageRefer, kLinkBytes),
        Field("ControlPanelVpnManage", &S::ControlPanelVpnManage, kLinkBytes),
        Field("ControlPanelVpnRefer", &S::ControlPanelVpnRefer, kLinkBytes),
        Field("StorageCheckUpdate", &S::StorageCheckUpdate, kLinkBytes),
        Field("StorageDavUrl", &S::StorageDavUrl, kLinkBytes),
        Field("StorageDesktopFeedback", &S::StorageDesktopFeedback, kLinkBytes),
        Field("StorageFeedback", &S::StorageFeedback, kLinkBytes),
        Field("StorageFreeSignupApi", &S::StorageFreeSignupApi, kLinkBytes),
        Field("StorageSettings", &S::StorageSettings, kLinkBytes), Field("StorageUpgrade", &S::StorageUpgrade, kLinkBytes),
        Field("StorageWebApp", &S::StorageWebApp, kLinkBytes), Field("Support", &S::Support, kLinkBytes),
        Field("SupportEmail", &S::SupportEmail, kLinkBytes));
  }
};

struct Settings {
  bool Confirmed = false;
  std::string Faq;
  std::int64_t Realm = 0;
  SettingsRegistry Registry;
  std::string Storage;
  std::string UserEmail;
  std::string UserId;
  SettingsVpn Vpn;

  friend bool operator==(const Settings&, const Settings&) = default;

  static constexpr auto jsonFields() {
    using S = Settings;
    using jsonform::Field;
    return std::make_tuple(Field("Confirmed", &S::Confirmed), Field("Faq", &S::Faq, kLinkBytes),
                           Field("Realm", &S::Realm), Field("Registry", &S::Registry),
                           Field("Storage", &S::Storage, kLinkBytes), Field("UserEmail", &S::UserEmail, kLinkBytes),
                           Field("UserId", &S::UserId, kNameBytes), Field("Vpn", &S::Vpn));
  }

  // First location whose Hostname equals `fqdn` byte for byte.
  Result<QuellorServer> FindServerByFQDN(const std::string& fqdn) const;
  // Name look-up first, then host-name look-up.
  Result<QuellorServer> FindServerByString(const std::string& text) const;
  // The account's protocols in the system's naming, in the account's
  // order, duplicates kept; absent when no entry is recognised.
  List<std::string> AccountProtocols() const;
  // "pptp" followed by AccountProtocols().
  std::vector<std::string> GetNormalizedProtocols() const;
  // The first of openvpn256, openvpn160, scintra, ipsec, pptp the account allows.
  std::string GetPreferredProtocol() const;

 private:
  // Lower-cased, spaces removed, substring of the lower-cased name.
  Result<QuellorServer> findServerByName(const std::string& name) const;
};

// Protocol names of the account settings ("OpenVPN-256", also a
// location's) in the system's naming, in their order, duplicates kept;
// names it does not know are left out.
std::vector<std::string> SystemProtocols(const std::vector<std::string>& accountNames);

// The error of a failed look-up: "Server not found in cached settings: %s".
Error ServerNotFound(const std::string& text);

// Orders locations by Name, byte-wise: upper-case ASCII before lower-case,
// no folding or normalisation.
struct ByName {
  template <class Location>
  bool operator()(const Location& a, const Location& b) const {
    return a.Name < b.Name;
  }
};

// Sorts locations (QuellorServer or LocationName) with ByName (not
// stable: equal names end in any order).
template <class Location>
void SortByName(std::vector<Location>& locations) {
  std::sort(locations.begin(), locations.end(), ByName{});
}

}  // namespace quellor::accountsettings
