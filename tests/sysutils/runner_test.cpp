// The process runner against real small programs.
#include "sysutils/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quellor::sysutils {
namespace {

RunResult sh(const std::string& script) { return ProcessRunner().Run({"sh", "-c", script}); }

TEST(ProcessRunner, CollectsLargeOutputsOnBothStreamsAtOnce) {
  // Each stream far exceeds a pipe's buffer, and stderr is written first:
  // a runner that reads stdout to its end before stderr would deadlock.
  auto r = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; exit 3");
  EXPECT_EQ(r.error.message(), "exit status 3");
  ASSERT_EQ(r.err.size(), 3000000u);
  ASSERT_EQ(r.out.size(), 2000000u);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST(ProcessRunner, ReportsExitStatusAndSignalsWithWhatWasWritten) {
  struct Case {
    std::string script, error;
  } cases[] = {
      {"printf out; printf err >&2", ""},
      {"printf out; printf err >&2; exit 4", "exit status 4"},
      {"printf out; printf err >&2; exit 255", "exit status 255"},
      {"printf out; printf err >&2; kill -KILL $$", "signal: killed"},
      {"printf out; printf err >&2; kill -TERM $$", "signal: terminated"},
      {"printf out; printf err >&2; kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.error.ok(), c.error.empty());
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
  }
}

TEST(ProcessRunner, ChildHasNoInputAndDefaultSignalHandling) {
  // `cat` would wait for the test's own stdin if the child inherited it.
  auto r = sh("cat; echo done");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.out, "done\n");

  // Ignored signals are inherited across exec unless reset: with SIGPIPE
  // ignored, `yes` would complain about a broken pipe instead of dying
  // quietly.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  r = sh("yes | head -n 1");
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessRunner, ChildInheritsNoDescriptorsBeyondItsThreeStreams) {
  // The service's sockets and its half-written properties file are opened
  // without close-on-exec by some libraries; a tool that starts a daemon
  // (the relay script) would otherwise keep them open for its whole life.
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately not O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto r = ProcessRunner().Run({"ls", "/proc/self/fd/" + std::to_string(fd)});
  ::close(fd);
  EXPECT_EQ(r.error.message(), "exit status 2") << r.out;
  // The three standard streams are still there.
  EXPECT_TRUE(sh("test -e /proc/self/fd/0 && test -e /proc/self/fd/1 && test -e /proc/self/fd/2").error.ok());
}

TEST(ProcessRunner, MissingToolsAreReportedWithoutOutput) {
  ProcessRunner runner;
  auto r = runner.Run({"quellor-no-such-tool", "x"});
  EXPECT_EQ(r.error.message(), "exec: \"quellor-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(runner.LookPath("quellor-no-such-tool"), "");

  r = runner.Run({"/nonexistent/quellor_tool.sh", "1"});
  EXPECT_EQ(r.error.message(), "fork/exec /nonexistent/quellor_tool.sh: no such file or directory");
}

class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellor-runner-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void makeFile(const std::string& rel, const std::string& body, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << body;
    chmod((dir_ + "/" + rel).c_str(), mode);
  }
  std::string dir_, oldPath_;
};

TEST_F(PathFixture, LookPathTakesTheFirstExecutableOnAnAbsolutePathEntry) {
  makeFile("a/tool", "#!/bin/sh\necho a\n", 0644);  // not executable
  makeFile("b/tool/keep", "", 0644);                 // a directory named tool
  makeFile("c/tool", "#!/bin/sh\necho c \"$@\"\n", 0755);
  makeFile("d/tool", "#!/bin/sh\necho d\n", 0755);
  // A relative entry must never be searched, even when it would match.
  ASSERT_EQ(chdir((dir_ + "/d").c_str()), 0);
  setenv("PATH", (".::" + dir_ + "/a:" + dir_ + "/b:" + dir_ + "/c:" + dir_ + "/d").c_str(), 1);

  ProcessRunner runner;
  EXPECT_EQ(runner.LookPath("tool"), dir_ + "/c/tool");
  EXPECT_EQ(CommandLine(runner, {"tool", "up", "id", "Quellor"}), dir_ + "/c/tool up id Quellor");
  EXPECT_EQ(CommandLine(runner, {"absent", "x"}), "absent x");
  auto r = runner.Run({"tool", "one", "two words"});
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.out, "c one two words\n");
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace quellor::sysutils
