#include "service/properties.h"

#include "common/file.h"

namespace quellor::service::properties {

ServiceProperties NewServiceProperties() {
  ServiceProperties p;
  p.UseSSL = false;
  p.IP = "127.0.0.1";
  p.Port = 3747;
  return p;
}

Error ServiceProperties::Load(const std::string& path) {
  const Result<std::string> text = file::ReadWhole(path);
  if (!text.err.ok()) return text.err;
  return jsonform::Read(text.value, *this);
}

Error ServiceProperties::Save(const std::string& path) const {
  return file::WriteAtomically(path, jsonform::Write(*this, jsonform::Layout::Indented));
}

Result<accountsettings::QuellorServer> ServiceProperties::Server() const {
  if (ServerHostname.empty()) return {};
  return UserSettings.FindServerByFQDN(ServerHostname);
}

void ServiceProperties::ResetAuth() {
  Username.clear();
  Password.clear();
  ServerHostname.clear();
  Protocol.clear();
}

}  // namespace quellor::service::properties
