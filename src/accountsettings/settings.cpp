#include "accountsettings/settings.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.h"

namespace quellor::accountsettings {

namespace {

// Lower-cased, every U+0020 removed; other white space stays.
std::string nameKey(std::string_view s) {
  std::string key = text::ToLower(s);
  std::erase(key, ' ');
  return key;
}

}  // namespace

std::string QuellorServer::String() const {
  return Name + " - " + Hostname + " - " + Region + " - " + CountryCode;
}

Error ServerNotFound(const std::string& text) {
  return Error::NotFound("Server not found in cached settings: " + text);
}

Result<QuellorServer> Settings::FindServerByFQDN(const std::string& fqdn) const {
  if (Vpn.Locations) {
    for (const QuellorServer& s : *Vpn.Locations) {
      if (s.Hostname == fqdn) return {s, {}};
    }
  }
  return {{}, ServerNotFound(fqdn)};
}

Result<QuellorServer> Settings::findServerByName(const std::string& name) const {
  const std::string key = nameKey(name);
  if (Vpn.Locations) {
    for (const QuellorServer& s : *Vpn.Locations) {
      if (nameKey(s.Name).find(key) != std::string::npos) return {s, {}};
    }
  }
  return {{}, ServerNotFound(name)};
}

// Ignores letter case on purpose; the client's own look-up
// (SelectionCommands::getServerByString in src/client/commands) is case-sensitive.
Result<QuellorServer> Settings::FindServerByString(const std::string& text) const {
  if (auto byName = findServerByName(text); byName.err.ok()) return byName;
  return FindServerByFQDN(text);
}

std::vector<std::string> SystemProtocols(const std::vector<std::string>& accountNames) {
  std::vector<std::string> out;
  for (const std::string& p : accountNames) {
    const std::string id = text::ToLower(p);
    if (id == "pptp") {
      out.emplace_back("pptp");
    } else if (id == "openvpn-160") {
      out.emplace_back("openvpn160");
    } else if (id == "openvpn-256") {
      // scintra is offered wherever openvpn-256 is.
      out.emplace_back("openvpn256");
      out.emplace_back("scintra");
    }
  }
  return out;
}

List<std::string> Settings::AccountProtocols() const {
  List<std::string> out;
  if (!Vpn.Protocols) return out;
  if (std::vector<std::string> ids = SystemProtocols(*Vpn.Protocols); !ids.empty()) out = std::move(ids);
  return out;
}

std::vector<std::string> Settings::GetNormalizedProtocols() const {
  std::vector<std::string> out{"pptp"};
  if (List<std::string> account = AccountProtocols()) out.insert(out.end(), account->begin(), account->end());
  return out;
}

// The service's order: it differs on purpose from the
// client's (kProtocolPreference in src/client/commands/handlers.cpp).
std::string Settings::GetPreferredProtocol() const {
  static constexpr std::array<std::string_view, 5> kPreference = {
      "openvpn256", "openvpn160", "scintra", "ipsec", "pptp"};
  const std::vector<std::string> allowed = GetNormalizedProtocols();
  for (const std::string_view p : kPreference) {
    if (std::find(allowed.begin(), allowed.end(), p) != allowed.end()) return std::string(p);
  }
  return "pptp";
}

}  // namespace quellor::accountsettings
