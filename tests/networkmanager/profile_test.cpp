// Profile generation: template choice, the record, the written file, its
// errors, and the shipped templates read back by GLib's keyfile parser.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "common/text.h"
#include "fixture.h"

namespace quellor::networkmanager {
namespace {


const char* kTemplateNames[] = {"openvpn", "openvpn256", "scintra", "pptp"};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Canonical lower-case form, version 4, RFC 4122 variant.
bool isUuidV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Probe templates that name themselves and show every field.
class ProfileTest : public NetworkManagerFixture {
 protected:
  void SetUp() override {
    NetworkManagerFixture::SetUp();
    for (const char* name : kTemplateNames) {
      for (std::string postfix : {"", "-legacy"}) {
        writeTemplate(std::string(name) + postfix,
                      "template=" + std::string(name) + postfix +
                          "\nhost={{.ServerHost}}\nport={{.ServerPort}}\nname={{.ServerName}}\n"
                          "user={{.Username}}\npassword={{.Password}}\nuuid={{.UUID}}\ntime={{.Timestamp}}\n");
      }
    }
  }
  void writeTemplate(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/templates/" + name + ".tmpl") << text;
  }
  std::map<std::string, std::string> profile() {
    std::map<std::string, std::string> values;
    std::istringstream in(readFile(profilePath()));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }
};

TEST_F(ProfileTest, TemplateHostAndPortFollowTheProtocol) {
  struct Case {
    std::string protocol;
    bool legacy;
    std::string templateName, host, port;
  } cases[] = {
      {"openvpn", false, "openvpn", "203.0.113.7", "1194"},
      {"openvpn160", false, "openvpn", "203.0.113.7", "1194"},
      {"OpenVPN160", true, "openvpn-legacy", "203.0.113.7", "1194"},
      {"OpenVPN256", false, "openvpn256", "203.0.113.7", "443"},
      {"openvpn256", true, "openvpn256-legacy", "203.0.113.7", "443"},
      {"SCINTRA", false, "scintra", "127.0.0.1", "44194"},
      {"scintra", true, "scintra-legacy", "127.0.0.1", "44194"},
      {"pptp", false, "pptp", "203.0.113.7", "1723"},
      {"PPTP", true, "pptp-legacy", "203.0.113.7", "1723"},
      {"openvpn-160", false, "pptp", "203.0.113.7", "1723"},
      {"openvpn-256", false, "pptp", "203.0.113.7", "1723"},
      {"ipsec", false, "pptp", "203.0.113.7", "1723"},
      {"", false, "pptp", "203.0.113.7", "1723"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.legacy ? " legacy" : ""));
    setLegacy(c.legacy);
    auto nm = make();
    runner.Clear();
    takeLog();
    Error err = nm.GenerateConfig("alice", "secret", c.protocol, server, 1723);
    std::string log = takeLog();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(log, "Using template " + dir + "/templates/" + c.templateName +
                       ".tmpl for Alpha West:alpha.quellor.example\n");
    auto values = profile();
    EXPECT_EQ(values["template"], c.templateName);
    EXPECT_EQ(values["host"], c.host);
    EXPECT_EQ(values["port"], c.port);
    EXPECT_EQ(values["name"], "Quellor");
    EXPECT_EQ(values["user"], "alice");
    EXPECT_EQ(values["password"], "secret");
    EXPECT_EQ(fileMode(profilePath()), 0600u);
    EXPECT_EQ(runner.CommandLines(),
              std::vector<std::string>{"nmcli " + std::string(c.legacy ? "con" : "connection") + " load " + profilePath()});
  }
}

TEST_F(ProfileTest, EveryGenerationReplacesTheProfileWithAFreshUuidAndTime) {
  // An older, longer profile with wide permissions is replaced whole.
  std::ofstream(profilePath()) << std::string(4096, 'x') << "\n";
  chmod(profilePath().c_str(), 0644);
  auto nm = make();

  std::set<std::string> uuids;
  std::int64_t lastTime = 0;
  for (int i = 0; i < 3; ++i) {
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(nm.GenerateConfig("alice", "secret", "openvpn256", server, 0).ok());
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    auto values = profile();
    EXPECT_TRUE(isUuidV4(values["uuid"])) << values["uuid"];
    uuids.insert(values["uuid"]);
    const std::int64_t time = std::stoll(values["time"]);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_GE(time, lastTime);
    lastTime = time;
    EXPECT_EQ(readFile(profilePath()).find('x'), std::string::npos);
    EXPECT_EQ(fileMode(profilePath()), 0600u);
  }
  EXPECT_EQ(uuids.size(), 3u);
  // No temporary file is left beside the profile.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/connections")) {
    files.push_back(entry.path().filename());
  }
  EXPECT_EQ(files, std::vector<std::string>{"Quellor"});
}

TEST_F(ProfileTest, ConcurrentGenerationsLeaveOneWholeProfile) {
  auto nm = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&nm, t, this] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(nm.GenerateConfig("user" + std::to_string(t), "secret", t % 2 ? "pptp" : "scintra", server, 0).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Whichever generation came last, the file is exactly one rendering.
  auto values = profile();
  EXPECT_EQ(values.size(), 8u);
  EXPECT_EQ(values["user"].substr(0, 4), "user");
  EXPECT_EQ(values["host"], values["template"] == "scintra" ? "127.0.0.1" : "203.0.113.7");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/connections"), {}), 1);
  EXPECT_EQ(runner.CommandLines().size(), 100u);
}

TEST_F(ProfileTest, UnreadableOrUnparsableTemplateIsAFaultAndWritesNothing) {
  struct Case {
    std::string protocol, templateText, fault;
  } cases[] = {
      {"pptp", "", "open " + dir + "/templates/pptp.tmpl: no such file or directory"},
      {"openvpn", "a={{.Username}}\nb={{.Password", "template: openvpn.tmpl:2: unclosed action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    if (c.templateText.empty()) {
      std::filesystem::remove(dir + "/templates/pptp.tmpl");
    } else {
      writeTemplate(c.protocol, c.templateText);
    }
    auto nm = make();
    runner.Clear();
    const Error err = nm.GenerateConfig("alice", "secret", c.protocol, server, 0);
    EXPECT_TRUE(err.IsInternal());
    EXPECT_EQ(err.message(), c.fault);
    EXPECT_FALSE(std::filesystem::exists(profilePath()));
    EXPECT_TRUE(runner.CommandLines().empty());
  }
}

TEST_F(ProfileTest, ExecutionAndWriteErrorsAreReturnedAndSkipTheReload) {
  std::ofstream(profilePath()) << "previous profile\n";
  writeTemplate("openvpn256", "id={{.ServerName}}\nx={{.Nope}}\n");
  auto nm = make();
  Error err = nm.GenerateConfig("alice", "secret", "openvpn256", server, 0);
  EXPECT_EQ(err.message(),
            "template: openvpn256.tmpl:2:3: executing \"openvpn256.tmpl\" at <.Nope>: can't evaluate field Nope in "
            "type ConnectionSettings");
  // A password that the profile format cannot hold is refused.
  err = nm.GenerateConfig("alice", std::string("sec\0ret", 7), "pptp", server, 0);
  EXPECT_EQ(err.message(), "field Password: value holds a NUL character");
  EXPECT_EQ(readFile(profilePath()), "previous profile\n");

  std::filesystem::remove_all(dir + "/connections");
  err = nm.GenerateConfig("alice", "secret", "pptp", server, 0);
  EXPECT_EQ(err.message(), "open " + profilePath() + ": no such file or directory");
  EXPECT_TRUE(runner.CommandLines().empty());
}

TEST_F(ProfileTest, LoadFailureDoesNotFailTheGeneration) {
  auto nm = make();
  for (auto answer : {testsupport::Answer{.exitStatus = 1}, testsupport::Answer{.notFound = true}}) {
    runner.Script("nmcli", answer);
    takeLog();
    EXPECT_TRUE(nm.GenerateConfig("alice", "secret", "pptp", server, 0).ok());
    EXPECT_EQ(takeLog().find("exit status"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(profilePath()));
  }
}

// The shipped templates, rendered with hostile credentials, must read back
// through the keyfile parser as exactly the intended groups and values.
class ShippedTemplateTest : public NetworkManagerFixture {};

struct KeyFile {
  GKeyFile* kf = g_key_file_new();
  ~KeyFile() { g_key_file_free(kf); }
  std::string get(const char* group, const char* key) const {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(kf, group, key, &error);
    if (!value) {
      std::string message = std::string("<missing: ") + (error ? error->message : "") + ">";
      g_clear_error(&error);
      return message;
    }
    std::string out = value;
    g_free(value);
    return out;
  }
  // Every group with its keys.
  std::map<std::string, std::set<std::string>> layout() const {
    std::map<std::string, std::set<std::string>> out;
    for (const std::string& group : groups()) {
      gchar** keys = g_key_file_get_keys(kf, group.c_str(), nullptr, nullptr);
      for (gchar** k = keys; k && *k; ++k) out[group].insert(*k);
      g_strfreev(keys);
    }
    return out;
  }
  std::set<std::string> groups() const {
    std::set<std::string> out;
    gchar** names = g_key_file_get_groups(kf, nullptr);
    for (gchar** g = names; *g; ++g) out.insert(*g);
    g_strfreev(names);
    return out;
  }
};

TEST_F(ShippedTemplateTest, EveryTemplateIsAValidProfileThatKeepsHostileValuesInPlace) {
  templates = QUELLOR_TEMPLATES_DIR;
  const std::string username = "bob\n[vpn]\nremote=198.51.100.66\\";
  const std::string password = "  p\\a\\s\"s;w=o#r\td \r\n[ipv4]\nmethod=disabled\n  ";
  struct Case {
    std::string protocol, serviceType, host, port, cipher;
  } cases[] = {
      {"openvpn160", "org.freedesktop.NetworkManager.openvpn", "203.0.113.7", "1194", "AES-128-CBC"},
      {"openvpn256", "org.freedesktop.NetworkManager.openvpn", "203.0.113.7", "443", "AES-256-CBC"},
      {"scintra", "org.freedesktop.NetworkManager.openvpn", "127.0.0.1", "44194", "AES-256-CBC"},
      {"pptp", "org.freedesktop.NetworkManager.pptp", "203.0.113.7", "", ""},
  };
  for (bool legacy : {false, true}) {
    setLegacy(legacy);
    auto nm = make();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.protocol + (legacy ? " legacy" : ""));
      Error err = nm.GenerateConfig(username, password, c.protocol, server, 0);
      ASSERT_TRUE(err.ok()) << err.message();

      KeyFile kf;
      GError* error = nullptr;
      const std::string text = readFile(profilePath());
      ASSERT_TRUE(g_key_file_load_from_data(kf.kf, text.data(), text.size(), G_KEY_FILE_NONE, &error))
          << error->message << "\n" << text;
      EXPECT_EQ(kf.groups(), (std::set<std::string>{"connection", "vpn", "vpn-secrets", "ipv4", "ipv6"}));
      EXPECT_EQ(kf.get("connection", "id"), "Quellor");
      EXPECT_EQ(kf.get("connection", "type"), "vpn");
      EXPECT_EQ(kf.get("connection", "uuid").size(), 36u);
      EXPECT_EQ(kf.get("vpn", "service-type"), c.serviceType);
      EXPECT_EQ(kf.get("vpn", "password-flags"), "0");
      EXPECT_EQ(kf.get("vpn-secrets", "password"), password);
      EXPECT_EQ(kf.get("ipv4", "method"), "auto");
      if (c.protocol == "pptp") {
        EXPECT_EQ(kf.get("vpn", "gateway"), c.host);
        EXPECT_EQ(kf.get("vpn", "user"), username);
        EXPECT_EQ(kf.get("vpn", "require-mppe"), "yes");
      } else {
        EXPECT_EQ(kf.get("vpn", "remote"), c.host);
        EXPECT_EQ(kf.get("vpn", "port"), c.port);
        EXPECT_EQ(kf.get("vpn", "username"), username);
        EXPECT_EQ(kf.get("vpn", "connection-type"), "password");
        EXPECT_EQ(kf.get("vpn", "proto-tcp"), c.protocol == "openvpn160" ? "no" : "yes");
        EXPECT_EQ(kf.get("vpn", "ca"), "/etc/quellor/ca.crt");
        EXPECT_EQ(kf.get("vpn", "cipher"), c.cipher);
      }
      EXPECT_EQ(kf.get("vpn", "timeout"), legacy ? "<missing: Key file does not have key “timeout” in group “vpn”>" : "15");
    }
  }
}

// Whatever a user name, password or the server's address holds, the
// profile keeps the groups and keys of its template and reads back the
// value as given; a NUL, which a keyfile cannot hold, is refused and the
// profile in place stays.
TEST_F(ShippedTemplateTest, HostileFieldsAddNoKeyOrGroup) {
  templates = QUELLOR_TEMPLATES_DIR;
  const std::string hostile[] = {
      "x\n[vpn]\nremote=198.51.100.66",
      "x\nremote=198.51.100.66",
      "[ipv4]",
      "x\r\n[connection]\r\nautoconnect=true",
      "key=value=more",
      "\\n\\x5b",
      " \t leading and trailing \t ",
      "#;[=]\v\f\x1b[2J",
      "\n",
  };
  enum Which { kUser, kPassword, kAddress };
  auto nm = make();
  for (const char* protocol : {"openvpn256", "pptp"}) {
    ASSERT_TRUE(nm.GenerateConfig("ann", "pw", protocol, server, 1723).ok());
    KeyFile clean;
    const std::string cleanText = readFile(profilePath());
    ASSERT_TRUE(g_key_file_load_from_data(clean.kf, cleanText.data(), cleanText.size(), G_KEY_FILE_NONE, nullptr));
    const bool pptp = std::string(protocol) == "pptp";
    for (Which which : {kUser, kPassword, kAddress}) {
      for (const std::string& value : hostile) {
        SCOPED_TRACE(std::string(protocol) + " field " + std::to_string(which) + ": " + text::Loggable(value));
        accountsettings::QuellorServer at = server;
        if (which == kAddress) at.IP = value;
        ASSERT_TRUE(nm.GenerateConfig(which == kUser ? value : "ann", which == kPassword ? value : "pw", protocol,
                                      at, 1723)
                        .ok());
        KeyFile kf;
        const std::string text = readFile(profilePath());
        ASSERT_TRUE(g_key_file_load_from_data(kf.kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
        EXPECT_EQ(kf.layout(), clean.layout()) << text;
        const char* key = which == kPassword ? "password" : which == kUser ? (pptp ? "user" : "username")
                                                                             : (pptp ? "gateway" : "remote");
        EXPECT_EQ(kf.get(which == kPassword ? "vpn-secrets" : "vpn", key), value);
      }
      // A NUL byte: refused, and the last profile stays as it was.
      const std::string before = readFile(profilePath());
      const std::string nul("a\0[vpn]", 7);
      accountsettings::QuellorServer at = server;
      if (which == kAddress) at.IP = nul;
      Error err = nm.GenerateConfig(which == kUser ? nul : "ann", which == kPassword ? nul : "pw", protocol, at, 1723);
      EXPECT_TRUE(err.IsInvalidInput()) << err.message();
      EXPECT_NE(err.message().find("NUL"), std::string::npos) << err.message();
      EXPECT_EQ(readFile(profilePath()), before);
    }
  }
}

// Name servers of the user's choice replace the VPN's in every shipped
// template, by family; without them the VPN's stay. Text that is no
// address (the service never passes one) is escaped like every field.
TEST_F(ShippedTemplateTest, ChosenNameServersReplaceTheVpnsAndAddNoKey) {
  templates = QUELLOR_TEMPLATES_DIR;
  struct Case {
    std::vector<std::string> servers;
    std::string dns4, dns6, ignore;
  } cases[] = {
      {{}, "", "", "false"},
      {{"9.9.9.9", "2620:fe::fe", "149.112.112.112"}, "9.9.9.9;149.112.112.112;", "2620:fe::fe;", "true"},
      {{"9.9.9.9\n[ipv4]\nmethod=disabled"}, "9.9.9.9\n[ipv4]\nmethod=disabled;", "", "true"},
      {{"::1\r\n[vpn]\nremote=198.51.100.66 "}, "", "::1\r\n[vpn]\nremote=198.51.100.66 ;", "true"},
  };
  for (bool legacy : {false, true}) {
    setLegacy(legacy);
    auto nm = make();
    for (const char* protocol : {"openvpn160", "openvpn256", "scintra", "pptp"}) {
      ASSERT_TRUE(nm.GenerateConfig("ann", "pw", protocol, server, 1723).ok());
      KeyFile clean;
      const std::string cleanText = readFile(profilePath());
      ASSERT_TRUE(g_key_file_load_from_data(clean.kf, cleanText.data(), cleanText.size(), G_KEY_FILE_NONE, nullptr));
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(protocol) + (legacy ? " legacy " : " ") + std::to_string(c.servers.size()) + " " +
                     text::Loggable(c.dns4 + c.dns6));
        Result<file::StagedFile> staged = nm.StageProfile("ann", "pw", protocol, server, 1723, c.servers);
        ASSERT_TRUE(staged.err.ok()) << staged.err.message();
        ASSERT_TRUE(nm.CommitProfile(staged.value).ok());
        KeyFile kf;
        const std::string text = readFile(profilePath());
        ASSERT_TRUE(g_key_file_load_from_data(kf.kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
        EXPECT_EQ(kf.layout(), clean.layout()) << text;
        EXPECT_EQ(kf.get("ipv4", "dns"), c.dns4);
        EXPECT_EQ(kf.get("ipv6", "dns"), c.dns6);
        EXPECT_EQ(kf.get("ipv4", "ignore-auto-dns"), c.ignore);
        EXPECT_EQ(kf.get("ipv6", "ignore-auto-dns"), c.ignore);
        EXPECT_EQ(kf.get("ipv4", "method"), "auto");
        // NetworkManager does not load a profile whose ignored IPv6 has
        // name servers.
        EXPECT_EQ(kf.get("ipv6", "method"), c.dns6.empty() ? "ignore" : "auto");
      }
    }
  }
}

}  // namespace
}  // namespace quellor::networkmanager
