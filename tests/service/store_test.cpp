// The record's store: a change is saved before anyone sees it, a failed
// save or an edit that finds nothing to change publishes nothing, a
// snapshot taken stays what it was, and a start reads the file or falls
// back to the defaults.
#include "service/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace quellor::service {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return temp_.path() + "/quellor_service.conf"; }
  testsupport::TempDir temp_{"quellor-store"};
};

TEST_F(StoreTest, AChangeIsSavedBeforeItIsPublishedAndAFailedOneChangesNothing) {
  Store store(path());
  const auto before = store.Snapshot();
  ASSERT_TRUE(store.Change([](Draft& d) { d.properties.Username = "someone"; }).ok());
  EXPECT_EQ(before->properties.Username, "") << "a snapshot taken is never changed";
  EXPECT_TRUE(store.Snapshot()->LoggedIn());
  Store reread(path());
  reread.Load();
  EXPECT_EQ(reread.Snapshot()->properties.Username, "someone") << "on disk as soon as it is published";

  // A save that fails: a directory where the file goes.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  EXPECT_FALSE(store.Change([](Draft& d) { d.properties.Username = "another"; }).ok());
  EXPECT_EQ(store.Snapshot()->properties.Username, "someone");

  // An edit that finds nothing to change saves nothing, so it cannot fail.
  const auto kept = store.Snapshot();
  EXPECT_TRUE(store.Change([](Draft& d) { d.save = false; }).ok());
  EXPECT_EQ(store.Snapshot(), kept);
}

TEST_F(StoreTest, AStartReadsTheFileOrFallsBackToTheDefaults) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    bool killSwitch;
  } cases[] = {
      {"no file", nullptr, false},
      {"not the record's form", "{ this is not it", false},
      {"a record", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path());
    if (c.file) std::ofstream(path()) << c.file;
    if (c.killSwitch) {
      Store writer(path());
      ASSERT_TRUE(writer.Change([](Draft& d) { d.properties.KillSwitch = true; }).ok());
    }
    Store store(path());
    store.Load();
    EXPECT_EQ(store.Snapshot()->properties.KillSwitch, c.killSwitch);
    EXPECT_FALSE(store.Snapshot()->LoggedIn());
    EXPECT_EQ(std::filesystem::exists(path()), c.file || c.killSwitch) << "a start writes nothing";
  }
}

}  // namespace
}  // namespace quellor::service
