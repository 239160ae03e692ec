#include "service/properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace quellor::service::properties {
namespace {

namespace fs = std::filesystem;

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/quellor_service.conf";
  }

  void writeFile(const std::string& text, mode_t mode = 0644) {
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string readFile() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  mode_t mode() {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }

  testsupport::TempDir temp_{"quellor-props"};
  const std::string dir_ = temp_.path();
  std::string path_;
};

const char* const kDefaultsText = R"({
    "UseSSL": false,
    "IP": "127.0.0.1",
    "Port": 3747,
    "Username": "",
    "Password": "",
    "ServerHostname": "",
    "Protocol": "",
    "UserSettings": {
        "Confirmed": false,
        "Faq": "",
        "Realm": 0,
        "Registry": {
            "ControlPanel": "",
            "ControlPanelAuth": "",
            "ControlPanelForgotPassword": "",
            "ControlPanelStorageRefer": "",
            "ControlPanelVpnManage": "",
            "ControlPanelVpnRefer": "",
            "StorageCheckUpdate": "",
            "StorageDavUrl": "",
            "StorageDesktopFeedback": "",
            "StorageFeedback": "",
            "StorageFreeSignupApi": "",
            "StorageSettings": "",
            "StorageUpgrade": "",
            "StorageWebApp": "",
            "Support": "",
            "SupportEmail": ""
        },
        "Storage": "",
        "UserEmail": "",
        "UserId": "",
        "Vpn": {
            "AccountLevel": "",
            "Locations": null,
            "OptVpnFW": {
                "Available": false,
                "Enabled": false
            },
            "Protocols": null
        }
    },
    "KillSwitch": false,
    "KillSwitchLan": false,
    "AutoConnect": false,
    "AutoConnectFastest": false,
    "Lockdown": false,
    "SplitSubnets": null,
    "Dns": []
})";

TEST_F(PropertiesTest, SavingDefaultsWritesEveryMemberInOrderWithModeOwnerOnly) {
  ASSERT_TRUE(NewServiceProperties().Save(path_).ok());
  EXPECT_EQ(readFile(), kDefaultsText);
  EXPECT_EQ(mode(), 0600u);

  ServiceProperties back;
  ASSERT_TRUE(back.Load(path_).ok());
  EXPECT_EQ(back, NewServiceProperties());
}

TEST_F(PropertiesTest, ASettingAddedLaterIsOffInAFileWrittenBeforeItAndSavedInItsPlace) {
  struct Case {
    const char* key;
    bool ServiceProperties::*field;
  };
  for (const Case& c : {Case{"AutoConnect", &ServiceProperties::AutoConnect},
                        Case{"KillSwitchLan", &ServiceProperties::KillSwitchLan},
                        Case{"KillSwitch", &ServiceProperties::KillSwitch}}) {
    SCOPED_TRACE(c.key);
    // The file as written before the setting (and those after it) came.
    const std::string text = kDefaultsText;
    const std::size_t at = text.find(",\n    \"" + std::string(c.key) + "\": false");
    ASSERT_NE(at, std::string::npos);
    writeFile(text.substr(0, at) + "\n}");
    ServiceProperties p;
    ASSERT_TRUE(p.Load(path_).ok());
    EXPECT_EQ(p, NewServiceProperties());

    p.*c.field = true;
    ASSERT_TRUE(p.Save(path_).ok());
    const std::string line = ",\n    \"" + std::string(c.key) + "\": true";
    EXPECT_EQ(readFile().substr(0, at + line.size()), text.substr(0, at) + line);
    ServiceProperties back;
    ASSERT_TRUE(back.Load(path_).ok());
    EXPECT_TRUE(back.*c.field);
  }
}

TEST_F(PropertiesTest, SaveOverAWiderFileReplacesItWholeAndNarrowsTheMode) {
  writeFile(std::string(10000, 'x'), 0644);
  ServiceProperties p = NewServiceProperties();
  p.Username = "ann";
  p.Password = "s3cret<&>";
  ASSERT_TRUE(p.Save(path_).ok());
  EXPECT_EQ(mode(), 0600u);
  EXPECT_NE(readFile().find(R"("Password": "s3cret\u003c\u0026\u003e")"), std::string::npos);
  ServiceProperties back;
  ASSERT_TRUE(back.Load(path_).ok());
  EXPECT_EQ(back, p);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PropertiesTest, SaveReportsAMissingDirectory) {
  Error err = NewServiceProperties().Save(dir_ + "/missing/quellor_service.conf");
  EXPECT_FALSE(err.ok());
}

TEST_F(PropertiesTest, LoadMatchesKeysWithoutLetterCaseAndKeepsMissingMembers) {
  writeFile(R"({"ip": "10.1.2.3", "port": 80, "username": "ann", "SERVERHOSTNAME": "a.example",
               "unknown": [1, 2]})");
  ServiceProperties p;
  p.Protocol = "kept";
  ASSERT_TRUE(p.Load(path_).ok());
  EXPECT_EQ(p.IP, "10.1.2.3");
  EXPECT_EQ(p.Port, 80);
  EXPECT_EQ(p.Username, "ann");
  EXPECT_EQ(p.ServerHostname, "a.example");
  EXPECT_EQ(p.Protocol, "kept");
}

TEST_F(PropertiesTest, FileWithoutAddressLeavesItEmpty) {
  writeFile(R"({"Username": "ann"})");
  ServiceProperties p;
  ASSERT_TRUE(p.Load(path_).ok());
  EXPECT_EQ(p.IP, "");
  EXPECT_EQ(p.Port, 0);
}

TEST_F(PropertiesTest, LoadErrors) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
  };
  for (const Case& c : {Case{"missing file", nullptr}, Case{"empty file", ""},
                        Case{"not JSON", "{\"IP\": "}, Case{"Port as a string", R"({"Port": "3747"})"},
                        Case{"UseSSL as a number", R"({"UseSSL": 1})"}}) {
    fs::remove(path_);
    if (c.text != nullptr) writeFile(c.text);
    ServiceProperties p;
    EXPECT_FALSE(p.Load(path_).ok()) << c.name;
  }
}

TEST_F(PropertiesTest, ServerLooksUpTheStoredHostName) {
  ServiceProperties p = NewServiceProperties();
  accountsettings::QuellorServer a;
  a.Name = "Alpha";
  a.Hostname = "a.example";
  p.UserSettings.Vpn.Locations = std::vector<accountsettings::QuellorServer>{a};

  Result<accountsettings::QuellorServer> none = p.Server();
  EXPECT_TRUE(none.err.ok());
  EXPECT_EQ(none.value, accountsettings::QuellorServer{});

  p.ServerHostname = "a.example";
  EXPECT_EQ(p.Server().value, a);

  p.ServerHostname = "gone.example";
  Result<accountsettings::QuellorServer> gone = p.Server();
  EXPECT_EQ(gone.err.message(), "Server not found in cached settings: gone.example");
  EXPECT_EQ(gone.value, accountsettings::QuellorServer{});
}

TEST_F(PropertiesTest, ResetAuthForgetsCredentialsAndSelectionOnly) {
  ServiceProperties p = NewServiceProperties();
  p.UseSSL = true;
  p.Username = "ann";
  p.Password = "pw";
  p.ServerHostname = "a.example";
  p.Protocol = "pptp";
  p.UserSettings.UserId = "42";
  p.KillSwitch = true;
  p.AutoConnect = true;
  p.ResetAuth();
  ServiceProperties want = NewServiceProperties();
  want.UseSSL = true;
  want.UserSettings.UserId = "42";
  want.KillSwitch = true;
  want.AutoConnect = true;
  EXPECT_EQ(p, want);
}

}  // namespace
}  // namespace quellor::service::properties
