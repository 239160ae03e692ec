// The own placement on the real cgroup v2 hierarchy: a cgroup the test
// names for itself, made, joined by a child, left, and removed, so that
// the host's tree is as it was.
#include "split/cgroups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file.h"

namespace quellor::split {
namespace {

TEST(CgroupsTest, AChildJoinsTheOwnCgroupAndGoesBackHome) {
  const std::optional<Cgroup2Mount> mount = ReachableCgroup2();
  if (!mount) GTEST_SKIP() << "no cgroup v2 hierarchy";
  const std::string name = "quellor-test-" + std::to_string(::getpid());
  OwnPlacement placement(*mount, name);
  const Result<killswitch::CgroupRef> ref = placement.Prepare();
  if (!ref.err.ok()) GTEST_SKIP() << "cannot make a cgroup here: " << ref.err.message();

  struct stat st{};
  ASSERT_EQ(::stat(placement.Directory().c_str(), &st), 0);
  EXPECT_EQ(ref.value.id, st.st_ino);
  EXPECT_GE(ref.value.level, 1);
  EXPECT_EQ(ref.value.path.substr(ref.value.path.size() - name.size()), name);

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const Result<std::string> home = CgroupOf(child);
  ASSERT_TRUE(home.err.ok());
  const Error placed = placement.Place(child);
  EXPECT_TRUE(placed.ok()) << placed.message();
  if (placed.ok()) {
    EXPECT_EQ(CgroupOf(child).value.substr(CgroupOf(child).value.size() - name.size()), name);
    // In use: it stays.
    EXPECT_FALSE(placement.Remove().ok());
    EXPECT_TRUE(placement.Return(child, home.value).ok());
    EXPECT_EQ(CgroupOf(child).value, home.value);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(placement.Remove().ok());
  EXPECT_TRUE(placement.Remove().ok());
  EXPECT_NE(::stat(placement.Directory().c_str(), &st), 0);
}

// Where a program that rejoins the tunnel goes under systemd: the slice of
// the unit it came from, never one a user's own manager runs.
TEST(CgroupsTest, AReturnedProgramsSliceIsTheSystemSliceOfItsHome) {
  const struct {
    const char* home;
    const char* slice;
  } rows[] = {
      {"/system.slice/quellor-included.service", "system.slice"},
      {"/user.slice/user-1000.slice/session-3.scope", "user-1000.slice"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/editor.service", "user-1000.slice"},
      {"/init.scope", "-.slice"},
      {"/", "-.slice"},
  };
  for (const auto& row : rows) EXPECT_EQ(SystemdPlacement::SliceOf(row.home), row.slice) << row.home;
}

}  // namespace
}  // namespace quellor::split
