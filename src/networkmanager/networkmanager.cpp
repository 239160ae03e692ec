#include "networkmanager/networkmanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/file.h"
#include "common/text.h"
#include "networkmanager/template.h"

namespace quellor::networkmanager {
namespace {

// The default route as `ip route show` prints it: a dotted IPv4 gateway and
// a device name of word characters ending in a digit.
const RE2 defaultRoute(R"re(^default via (?P<gateway>\d+\.\d+\.\d+\.\d+) dev (\w+\d+))re");

constexpr const char* kScintraHost = "127.0.0.1";

// Template and port by protocol; the first row whose id matches the
// lower-cased protocol wins, anything else takes the pptp row.
struct ProfileKind {
  const char* ids[2];
  const char* templateBase;
  std::int64_t port;  // 0: the caller's port
  bool localRelay;    // the tunnel goes through the scintra relay
};
constexpr ProfileKind kProfileKinds[] = {
    {{"openvpn", "openvpn160"}, "openvpn", 1194, false},
    {{"openvpn256", nullptr}, "openvpn256", 443, false},
    {{kScintraProtocol, nullptr}, "scintra", kScintraLocalPort, true},
};
constexpr ProfileKind kDefaultKind = {{"pptp", nullptr}, "pptp", 0, false};

const ProfileKind& profileKind(const std::string& lowerProtocol) {
  for (const auto& kind : kProfileKinds) {
    for (const char* id : kind.ids) {
      if (id && lowerProtocol == id) return kind;
    }
  }
  return kDefaultKind;
}

// `line` is built from escaped values (text::Loggable) wherever they come
// from outside.
void printLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// A value as NetworkManager's keyfile reader expects it: backslash, line
// breaks and tab escaped, and blanks at either end written as \s so that
// the reader does not strip them. The value can then never end its line or
// add a key. A NUL byte cannot be represented at all.
Result<std::string> keyfileValue(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return {{}, Error::New("value holds a NUL character")};
  size_t lead = 0;
  while (lead < value.size() && value[lead] == ' ') ++lead;
  size_t trail = 0;
  while (trail < value.size() - lead && value[value.size() - 1 - trail] == ' ') ++trail;
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == ' ' && (i < lead || i >= value.size() - trail)) {
      out += "\\s";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return {std::move(out), {}};
}

Result<TemplateRecord> templateRecord(const ConnectionSettings& s) {
  TemplateRecord record{"ConnectionSettings", {}};
  const std::pair<const char*, std::string> fields[] = {
      {"Username", s.Username},     {"Password", s.Password},
      {"ServerName", s.ServerName}, {"ServerHost", s.ServerHost},
      {"ServerPort", std::to_string(s.ServerPort)}, {"UUID", s.UUID},
      {"Timestamp", std::to_string(s.Timestamp)},
  };
  for (const auto& [name, value] : fields) {
    auto escaped = keyfileValue(value);
    if (escaped.err) return {{}, Error::New(std::string("field ") + name + ": " + escaped.err.message())};
    record.fields.emplace_back(name, std::move(escaped.value));
  }
  return {std::move(record), {}};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::New("open " + path + ": " + file::ErrnoText(errno))};
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::New("read " + path + ": " + file::ErrnoText(errno));
      ::close(fd);
      return {{}, e};
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(content), {}};
}

}  // namespace

NetworkManager::NetworkManager(sysutils::Runner& runner, sysutils::Release release, Paths paths, Sleeper sleep)
    : runner_(runner), release_(std::move(release)), paths_(std::move(paths)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  cliConnection_ = release_.IsOSLegacy() ? "con" : "connection";
}

Error NetworkManager::GenerateConfig(const std::string& username, const std::string& password,
                                     const std::string& protocol, const settingsapi::QuellorServer& server,
                                     std::int64_t serverPort, const std::function<Error()>& beforeReplace) {
  ConnectionSettings settings;
  settings.UUID = newUuid();
  settings.ServerHost = server.IP;
  const std::string legacyPostfix = release_.IsOSLegacy() ? "-legacy" : "";

  const ProfileKind& kind = profileKind(text::ToLower(protocol));
  const std::string templateFile = std::string(kind.templateBase) + legacyPostfix + ".tmpl";
  const std::string templatePath = paths_.templates + templateFile;
  settings.ServerPort = kind.port != 0 ? kind.port : serverPort;
  if (kind.localRelay) settings.ServerHost = kScintraHost;

  printLine("Using template " + text::Loggable(templatePath) + " for " + text::Loggable(server.Name) + ":" +
            text::Loggable(server.Hostname));

  settings.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  settings.Username = username;
  settings.Password = password;
  settings.ServerName = kConnectionName;

  auto source = readFile(templatePath);
  if (source.err) throw TemplateFault(source.err.message());
  auto parsed = Template::Parse(templateFile, source.value);
  if (parsed.err) throw TemplateFault(parsed.err.message());

  auto record = templateRecord(settings);
  if (record.err) return record.err;
  auto profile = parsed.value.Execute(record.value);
  if (profile.err) return profile.err;

  if (Error err = file::WriteAtomically(ProfilePath(), profile.value, beforeReplace)) return err;

  runner_.Run({"nmcli", cliConnection_, "reload", "id", kConnectionName});
  return {};
}

ToolOutput NetworkManager::runNmcli(const std::string& verb) {
  const std::vector<std::string> argv = {"nmcli", cliConnection_, verb, "id", kConnectionName};
  printLine("Using commandline " + text::Loggable(sysutils::CommandLine(runner_, argv)));
  auto result = runner_.Run(argv);
  if (result.error) printLine(text::Loggable(result.error.message()));
  return {std::move(result.out), std::move(result.err), std::move(result.error)};
}

ToolOutput NetworkManager::Connect(const settingsapi::QuellorServer& server, const std::string& protocol) {
  const Gateway gw = DetectGateway();
  ToolOutput output = runNmcli("up");
  if (protocol == kScintraProtocol) {
    sleep_(std::chrono::seconds(1));
    if (!output.error) {
      // Keep the relay's own connection to the server on the old gateway,
      // and drop the host route NetworkManager adds for the relay address.
      AddRoute(server.IP, 32, gw.gateway, gw.device);
      RemoveRoute(kScintraHost, 32);
    }
  }
  return output;
}

ToolOutput NetworkManager::Disconnect(const settingsapi::QuellorServer& server, const std::string& protocol) {
  ToolOutput output = runNmcli("down");
  if (protocol == kScintraProtocol) RemoveRoute(server.IP, 32);
  return output;
}

Gateway NetworkManager::DetectGateway() {
  auto result = runner_.Run({"ip", "route", "show"});
  if (!result.error) {
    std::string_view rest = result.out;
    while (true) {
      size_t nl = rest.find('\n');
      std::string gateway, device;
      if (RE2::PartialMatch(rest.substr(0, nl), defaultRoute, &gateway, &device)) return {gateway, device, {}};
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return {{}, {}, Error::New("Unable to detect gateway")};
}

Error NetworkManager::runIp(const std::vector<std::string>& argv) {
  auto result = runner_.Run(argv);
  if (result.error) {
    printLine("Error: " + text::Loggable(result.error.message()));
    printLine("Output: " + text::Loggable(result.out));
  }
  return result.error;
}

Error NetworkManager::AddRoute(const std::string& destination, int prefix, const std::string& gw,
                               const std::string& dev) {
  return runIp({"ip", "route", "add", destination + "/" + std::to_string(prefix), "via", gw, "dev", dev});
}

Error NetworkManager::RemoveRoute(const std::string& destination, int prefix) {
  return runIp({"ip", "route", "del", destination + "/" + std::to_string(prefix)});
}

Error NetworkManager::StartScintra(const settingsapi::QuellorServer& server, std::int64_t serverPort) {
  auto result =
      runner_.Run({paths_.scintraScript, std::to_string(kScintraLocalPort), server.IP, std::to_string(serverPort)});
  if (result.error) printLine(text::Loggable(result.error.message()));
  return result.error;
}

void NetworkManager::KillScintra() { runner_.Run({"killall", "-9", kScintraProcessName}); }

}  // namespace quellor::networkmanager
