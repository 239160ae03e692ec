#include <gtest/gtest.h>

#include "accountsettings/settings.h"

namespace quellor::accountsettings {
namespace {

TEST(SettingsJson, EmptyObjectWritesEveryKeyWithEmptyValues) {
  Settings s;
  ASSERT_TRUE(jsonform::Read("{}", s).ok());
  EXPECT_EQ(jsonform::Write(s, jsonform::Layout::Indented),
            R"({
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
})");
}

TEST(SettingsJson, AccountAnswerKeysAndEmptyLocations) {
  Settings s;
  ASSERT_TRUE(jsonform::Read(R"({"userid":"u-1","user_email":"a@b.example","realm":7,
      "VPN":{"account_level":"gold","locations":[],"OPTVPNFW":{"available":true},
             "Protocols":["OpenVPN-256"]}})",
                             s)
                  .ok());
  EXPECT_EQ(s.UserId, "u-1");
  EXPECT_EQ(s.UserEmail, "");
  EXPECT_EQ(s.Realm, 7);
  EXPECT_EQ(s.Vpn.AccountLevel, "");
  EXPECT_TRUE(s.Vpn.OptVpnFW.Available);
  ASSERT_TRUE(s.Vpn.Locations.has_value());
  EXPECT_EQ(jsonform::Write(s.Vpn),
            R"({"AccountLevel":"","Locations":[],"OptVpnFW":{"Available":true,"Enabled":false},)"
            R"("Protocols":["OpenVPN-256"]})");
}

TEST(SettingsJson, BadRankKeepsReadingTheRest) {
  Settings s;
  const Error err = jsonform::Read(
      R"({"Vpn":{"Locations":[
            {"Name":"A","Rank":300,"Hostname":"a.example","Latitude":51.5074},
            {"Name":"B","Rank":-3,"Protocols":null}]},
          "UserId":"u"})",
      s);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Rank"), std::string::npos) << err.message();
  ASSERT_EQ(s.Vpn.Locations->size(), 2u);
  const QuellorServer& a = (*s.Vpn.Locations)[0];
  EXPECT_EQ(a.Rank, 0);
  EXPECT_EQ(a.Hostname, "a.example");
  EXPECT_EQ(a.Latitude, 51.5074f);
  EXPECT_EQ((*s.Vpn.Locations)[1].Rank, -3);
  EXPECT_EQ(s.UserId, "u");
  EXPECT_EQ(jsonform::Write(a),
            R"({"CountryCode":"","Hostname":"a.example","IP":"","Latitude":51.5074,)"
            R"("Longitude":0,"Name":"A","Protocols":null,"Rank":0,"Region":""})");
}

// Every string of the account has a bound for its kind: one byte more is
// refused like any field that does not fit, the rest is read.
TEST(SettingsJson, StringsBeyondTheirBoundKeepTheirDefault) {
  const std::string name(kNameBytes, 'n');
  const std::string code(kCodeBytes, 'c');
  const std::string link(kLinkBytes, 'l');
  struct Case {
    std::string location;  // the members of one location
    std::string account;   // further members of the whole answer
    std::string refused;   // the field named in the problem
  } cases[] = {
      {R"("Name":")" + name + R"(n")", "", "Name"},
      {R"("Hostname":")" + name + R"(h")", "", "Hostname"},
      {R"("Region":")" + name + R"(r")", "", "Region"},
      {R"("CountryCode":")" + code + R"(c")", "", "CountryCode"},
      {R"("IP":")" + code + R"(1")", "", "IP"},
      {R"("Protocols":[")" + code + R"(p"])", "", "Protocols"},
      {"", R"("UserId":")" + name + R"(u",)", "UserId"},
      {"", R"("UserEmail":")" + link + R"(e",)", "UserEmail"},
      {"", R"("Registry":{"Support":")" + link + R"(s"},)", "Support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    Settings s;
    const Error err = jsonform::Read(
        "{" + c.account + R"("Vpn":{"AccountLevel":"plus","Locations":[{)" + c.location +
            (c.location.empty() ? "" : ",") + R"("Rank":2}]}})",
        s);
    EXPECT_TRUE(err.IsPartlyInvalid());
    EXPECT_NE(err.message().find("longer than the"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(" of " + c.refused + " (string)"), std::string::npos) << err.message();
    ASSERT_EQ(s.Vpn.Locations->size(), 1u);
    const QuellorServer& location = s.Vpn.Locations->front();
    EXPECT_EQ(location.Rank, 2);
    EXPECT_EQ(s.Vpn.AccountLevel, "plus");
    for (const std::string* field : std::initializer_list<const std::string*>{&location.Name, &location.Hostname, &location.Region, &location.CountryCode,
                                     &location.IP, &s.UserId, &s.UserEmail, &s.Registry.Support}) {
      EXPECT_EQ(*field, "");
    }
  }
  // At the bound, every one is read.
  Settings s;
  EXPECT_TRUE(jsonform::Read(R"({"UserEmail":")" + link + R"(","Vpn":{"Locations":[{"Name":")" + name +
                                 R"(","IP":")" + code + R"(","Protocols":[")" + code + R"("]}]}})",
                             s)
                  .ok());
  EXPECT_EQ(s.Vpn.Locations->front().Name, name);
  EXPECT_EQ(s.UserEmail, link);
}

}  // namespace
}  // namespace quellor::accountsettings
