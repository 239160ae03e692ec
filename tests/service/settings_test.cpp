// The settings' rows (localapi/settingrows.h) through the service's real
// routes: every choice of every row is reached at its path, answers the
// row's words and leaves the row's stored member as the choice says; and
// that member is the one the file writes under the row's property name.
#include "service/settings.h"

#include "common/file.h"
#include "service_fixture.h"
#include "support/temp_dir.h"

namespace quellor::service {
namespace {

class SettingsRoutesTest : public ServiceFixture {
 protected:
  properties::ServiceProperties saved() {
    properties::ServiceProperties p;
    EXPECT_TRUE(p.Load(propertiesPath_).ok());
    return p;
  }
};

TEST_F(SettingsRoutesTest, EachChoiceOfEachRowIsAnsweredAndStoredInTheRowsMember) {
  properties::ServiceProperties p = properties::NewServiceProperties();
  p.Username = "ann";
  p.Password = "pw-ann";
  ASSERT_TRUE(p.Save(propertiesPath_).ok());
  start();
  for (const SettingBinding& setting : kSettingBindings) {
    const std::string path = localapi::SettingPath(*setting.row);
    SCOPED_TRACE(path);
    // Each row's choices, in order, alternate its member, so a choice that
    // reached another row's effect or stored nothing shows.
    for (const localapi::SettingChoice& choice : setting.row->choices()) {
      SCOPED_TRACE(std::string(choice.word));
      const auto answer = call("PUT", localapi::SettingPath(*setting.row, choice));
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.body, R"({"status":")" + std::string(choice.answer) + "\"}");
      EXPECT_EQ(saved().*setting.stored, choice.on);
      EXPECT_EQ(call("GET", path).status, 200);
    }
    EXPECT_EQ(call("PUT", path + "/maybe").status, 404);
  }
}

TEST(SettingsStoredTest, EachRowsMemberIsWrittenUnderItsPropertyAndReadBack) {
  testsupport::TempDir dir{"quellor-settings"};
  const std::string path = dir.path() + "/quellor_service.conf";
  for (const SettingBinding& setting : kSettingBindings) {
    SCOPED_TRACE(std::string(setting.row->property));
    properties::ServiceProperties p = properties::NewServiceProperties();
    p.*setting.stored = true;
    ASSERT_TRUE(p.Save(path).ok());
    const std::string text = file::ReadWhole(path).value;
    // The one member set is the row's, under its name.
    EXPECT_NE(text.find("\"" + std::string(setting.row->property) + "\": true"), std::string::npos) << text;
    EXPECT_EQ(text.find(": true"), text.rfind(": true")) << text;
    properties::ServiceProperties back;
    ASSERT_TRUE(back.Load(path).ok());
    EXPECT_EQ(back, p);
  }
}

}  // namespace
}  // namespace quellor::service
