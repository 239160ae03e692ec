/*
 * Pins how Settings is read from JSON and written back. Each test reads a text into a fresh
 * Settings with jsonform::Read, then compares what jsonform::Write gives for all or part of it
 * with a literal, character by character. The expected keys stand in alphabetical order at every
 * level, so a field added or renamed in Settings has to be placed in these literals too.
 */
#include <gtest/gtest.h>

#include "settingsapi/settings.h"

namespace quellor::settingsapi {
namespace {

TEST(SettingsJson, EmptyObjectWritesEveryKeyWithEmptyValues) {
  Settings s;
  ASSERT_TRUE(jsonform::Read("{}", s).ok());
  // Locations and Protocols come out as null and not as [], because a list that was never read is
  // kept apart from an empty one.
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
  // Letter case is ignored when keys are matched, but an underscore is not: "userid" fills UserId,
  // while "user_email" matches nothing and leaves UserEmail empty. The same holds for
  // "account_level" below.
  EXPECT_EQ(s.UserEmail, "");
  EXPECT_EQ(s.Realm, 7);
  EXPECT_EQ(s.Vpn.AccountLevel, "");
  EXPECT_TRUE(s.Vpn.OptVpnFW.Available);
  // An empty array gives a list that is present with no elements, and it is written back as [].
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
  // Rank cannot hold 300, so Read reports an error naming the field and leaves it at 0. Reading
  // goes on all the same: the second server's -3 and the UserId after the array still arrive.
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Rank"), std::string::npos) << err.message();
  ASSERT_EQ(s.Vpn.Locations->size(), 2u);
  const QuellorServer& a = (*s.Vpn.Locations)[0];
  EXPECT_EQ(a.Rank, 0);
  EXPECT_EQ(a.Hostname, "a.example");
  // The value is held as a float, yet it has to be written as 51.5074, without the extra digits a
  // widening to double would show.
  EXPECT_EQ(a.Latitude, 51.5074f);
  EXPECT_EQ((*s.Vpn.Locations)[1].Rank, -3);
  EXPECT_EQ(s.UserId, "u");
  EXPECT_EQ(jsonform::Write(a),
            R"({"CountryCode":"","Hostname":"a.example","IP":"","Latitude":51.5074,)"
            R"("Longitude":0,"Name":"A","Protocols":null,"Rank":0,"Region":""})");
}

}  // namespace
}  // namespace quellor::settingsapi
