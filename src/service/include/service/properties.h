// The service's whole persisted state: listen address, account credentials,
// the selected server and protocol, the last fetched account settings, the
// kill switch setting with its LAN access, the auto-connect setting,
// lockdown and the name servers of the user's choice.
// Saved as indented JSON, atomically, mode 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "jsonform/jsonform.h"
#include "accountsettings/settings.h"

namespace quellor::service::properties {

struct ServiceProperties {
  bool UseSSL = false;  // kept in the file only; the service serves plain HTTP
  std::string IP;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ServerHostname;  // Hostname of the selected server; empty: none
  std::string Protocol;        // selected protocol, lower case; empty: none
  accountsettings::Settings UserSettings;
  // The settings added later come last, so that files written before them
  // keep their layout and read them as off.
  bool KillSwitch = false;
  bool KillSwitchLan = false;  // LAN access while the kill switch blocks
  bool AutoConnect = false;    // connect to the selection at every boot
  bool AutoConnectFastest = false;  // and make the fastest location the selection first
  bool Lockdown = false;  // block outside the tunnel whenever it is not up
  // The subnets outside the tunnel (split tunnelling), canonical; absent:
  // none.
  std::optional<std::vector<std::string>> SplitSubnets = std::nullopt;
  // Name servers of the user's choice, canonical (hostnet::NameServerTexts);
  // empty: the VPN's.
  std::vector<std::string> Dns;

  static constexpr auto jsonFields() {
    using P = ServiceProperties;
    using jsonform::Field;
    return std::make_tuple(Field("UseSSL", &P::UseSSL), Field("IP", &P::IP), Field("Port", &P::Port),
                           Field("Username", &P::Username), Field("Password", &P::Password),
                           Field("ServerHostname", &P::ServerHostname),
                           Field("Protocol", &P::Protocol), Field("UserSettings", &P::UserSettings),
                           Field("KillSwitch", &P::KillSwitch), Field("KillSwitchLan", &P::KillSwitchLan),
                           Field("AutoConnect", &P::AutoConnect),
                           Field("AutoConnectFastest", &P::AutoConnectFastest), Field("Lockdown", &P::Lockdown),
                           Field("SplitSubnets", &P::SplitSubnets), Field("Dns", &P::Dns));
  }

  // Decodes the file at `path` into this record. Members missing from the
  // file leave their fields as they are.
  Error Load(const std::string& path);

  // Writes the record to `path` through a temporary file in the same
  // directory, so a reader sees either the old or the new file, never a
  // part; the file ends with mode 0600 whatever it had before.
  Error Save(const std::string& path) const;

  // The selected server: empty without a selection, or ServerNotFound when
  // the stored host name is missing from the settings.
  Result<accountsettings::QuellorServer> Server() const;

  // Forgets the credentials and the selection; settings and address stay.
  void ResetAuth();

  friend bool operator==(const ServiceProperties&, const ServiceProperties&) = default;
};

// UseSSL false, IP 127.0.0.1, Port 3747, everything else empty.
ServiceProperties NewServiceProperties();

}  // namespace quellor::service::properties
