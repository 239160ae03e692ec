// Ending recorded background processes, against children this test starts.
#include "process/recordedprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace quellor::process {
namespace {

using namespace std::chrono_literals;

// A child of this test, killed and reaped at the end of the scope.
struct Child {
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    // Until it has exec'd, /proc shows the test's own program.
    const std::string exe = std::filesystem::canonical(argv[0]);
    for (int i = 0; i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe") != exe; ++i) {
      ::usleep(2000);
    }
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Running, not a zombie.
  bool alive() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
  }
  pid_t pid = -1;
};

class RecordedProcessTest : public ::testing::Test {
 protected:
  void record(const std::string& text, mode_t mode = 0600) {
    std::filesystem::remove(pidFile);
    std::ofstream(pidFile) << text;
    ::chmod(pidFile.c_str(), mode);
  }
  RecordedProcess sleeper(std::vector<std::string> arguments = {"/usr/bin/sleep", "60"}) {
    return {pidFile, std::filesystem::canonical("/usr/bin/sleep"), std::move(arguments)};
  }

  testsupport::TempDir temp{"quellor-recorded"};
  const std::string pidFile = temp.path() + "/relay.pid";
};

TEST_F(RecordedProcessTest, EndsTheRecordedProcessAndRemovesItsFile) {
  Child child({"/usr/bin/sleep", "60"});
  record(std::to_string(child.pid) + "\n");
  EXPECT_TRUE(RunsAs(child.pid, sleeper()));
  EXPECT_EQ(EndRecordedProcess(sleeper(), 2s), Ending::kEnded);
  EXPECT_FALSE(child.alive());
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  EXPECT_EQ(EndRecordedProcess(sleeper(), 2s), Ending::kNone);
}

TEST_F(RecordedProcessTest, OneThatIgnoresTerminationIsKilled) {
  Child child({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
  record(std::to_string(child.pid));
  const RecordedProcess shell{pidFile, std::filesystem::canonical("/bin/sh"), {"/bin/sh", "-c"}};
  EXPECT_EQ(EndRecordedProcess(shell, 300ms), Ending::kEnded);
  EXPECT_FALSE(child.alive());
}

// Anything but our own process behind our own file is left alone.
TEST_F(RecordedProcessTest, LeavesAloneWhatItCannotBeSureOf) {
  Child child({"/usr/bin/sleep", "60"});
  const std::string pid = std::to_string(child.pid);
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    RecordedProcess process;
  };
  const Case cases[] = {
      {"other arguments", pid, 0600, sleeper({"/usr/bin/sleep", "61"})},
      {"another executable", pid, 0600, {pidFile, "/usr/bin/stunnel4", {"/usr/bin/sleep"}}},
      {"a file others may write", pid, 0620, sleeper()},
      {"a file everybody may write", pid, 0602, sleeper()},
      {"not a number", pid + "x", 0600, sleeper()},
      {"a leading zero", "0" + pid, 0600, sleeper()},
      {"an empty file", "", 0600, sleeper()},
      {"init", "1", 0600, sleeper()},
      {"a PID that runs nothing", "2147483646", 0600, sleeper()},
  };
  for (const Case& c : cases) {
    record(c.text, c.mode);
    EXPECT_EQ(EndRecordedProcess(c.process, 2s), Ending::kNone) << c.what;
    EXPECT_TRUE(child.alive()) << c.what;
    EXPECT_TRUE(std::filesystem::exists(pidFile)) << c.what;
  }
  std::filesystem::remove(pidFile);
  EXPECT_EQ(EndRecordedProcess(sleeper(), 2s), Ending::kNone);
  // A link in place of the file is not followed.
  std::ofstream(temp.path() + "/elsewhere") << pid;
  std::filesystem::create_symlink(temp.path() + "/elsewhere", pidFile);
  EXPECT_EQ(EndRecordedProcess(sleeper(), 2s), Ending::kNone);
  EXPECT_TRUE(child.alive());
}

}  // namespace
}  // namespace quellor::process
