// The process runner against real small programs.
#include "process/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace quellor::process {
namespace {

using namespace std::chrono_literals;

RunOptions shOptions(std::chrono::milliseconds limit = 60s, const CancelToken* cancel = nullptr) {
  return {"sh", limit, cancel};
}

RunResult sh(const std::string& script, std::chrono::milliseconds limit = 60s) {
  return ProcessRunner().Run({"sh", "-c", script}, shOptions(limit));
}

// Gone, or dead and waiting for a parent to reap it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

// Waits, for at most `patience`, until `done` holds.
template <class F>
bool eventually(F done, std::chrono::seconds patience = 10s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProcessRunner, KeepsTheStartOfLargeOutputsOnBothStreamsAtOnce) {
  // Each stream far exceeds a pipe's buffer, and stderr is written first:
  // a runner that reads stdout to its end before stderr would deadlock.
  // Of each, only the start is kept; the rest is read and counted.
  auto r = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; exit 3");
  EXPECT_EQ(r.err.message(), "exit status 3");
  EXPECT_EQ(r.stderrText, std::string(kOutputKept, 'e') + "\n[output cut: " + std::to_string(3000000 - kOutputKept) +
                       " more bytes dropped]");
  EXPECT_EQ(r.stdoutText, std::string(kOutputKept, 'o') + "\n[output cut: " + std::to_string(2000000 - kOutputKept) +
                       " more bytes dropped]");
}

TEST(OutputSink, CutsOnlyBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name, written, kept;
    size_t dropped;
  } cases[] = {
      {"fits", "abc", "abc", 0},
      {"exactly full", std::string(kOutputKept, 'a'), std::string(kOutputKept, 'a'), 0},
      {"one more", std::string(kOutputKept, 'a') + "b", std::string(kOutputKept, 'a'), 1},
      {"character split by the cut", std::string(kOutputKept - 1, 'a') + euro,
       std::string(kOutputKept - 1, 'a'), 3},
      {"character ends at the cut", std::string(kOutputKept - 3, 'a') + euro + "z",
       std::string(kOutputKept - 3, 'a') + euro, 1},
      {"line ends at the cut", std::string(kOutputKept - 1, 'a') + "\nz", std::string(kOutputKept - 1, 'a'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSink sink;
    // In pieces, as a pipe delivers it.
    for (size_t at = 0; at < c.written.size(); at += 1000) {
      sink.Append(c.written.data() + at, std::min<size_t>(1000, c.written.size() - at));
    }
    std::string expected = c.kept;
    if (c.dropped > 0) expected += "\n[output cut: " + std::to_string(c.dropped) + " more bytes dropped]";
    EXPECT_EQ(std::move(sink).Text(), expected);
  }
}

// At the limit, and when canceled, the child dies with everything in its
// process group, and the run fails saying why.
TEST(ProcessRunner, LimitAndCancelKillTheChildAndItsGroup) {
  const testsupport::TempDir temp("quellor-runner");
  const std::string& dir = temp.path();
  // The child starts a helper in its group, reports both pids, and hangs.
  const std::string hang = "printf partial; sleep 300 & echo $$ $! > " + dir + "/pids.tmp; mv " + dir +
                           "/pids.tmp " + dir + "/pids; sleep 300";
  struct Case {
    std::string name;
    bool cancel;
    std::string error;
  } cases[] = {
      {"limit", false, "sh: no answer in 5 s"},
      {"cancel", true, "sh: canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir + "/pids");
    CancelToken token;
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        eventually([&] { return std::filesystem::exists(dir + "/pids"); });
        token.Cancel();
      });
    }
    // A run that misses its cancel ends at its limit instead, a few
    // seconds later, and says so.
    auto r = ProcessRunner().Run({"sh", "-c", hang}, shOptions(c.cancel ? 10s : 5s, &token));
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(r.stdoutText, "partial");
    pid_t shell = 0, helper = 0;
    std::istringstream(readFile(dir + "/pids")) >> shell >> helper;
    ASSERT_GT(helper, 0);
    EXPECT_FALSE(running(shell));
    EXPECT_TRUE(eventually([&] { return !running(helper); }));
  }
}

TEST(ProcessRunner, ACanceledTokenStartsNothing) {
  const testsupport::TempDir temp("quellor-runner");
  const std::string& dir = temp.path();
  CancelToken token;
  token.Cancel();
  token.Cancel();  // twice is the same
  EXPECT_TRUE(token.Canceled());
  auto r = ProcessRunner().Run({"touch", dir + "/ran"}, {"touch", 10s, &token});
  EXPECT_EQ(r.err.message(), "touch: canceled");
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
}

// A background process that keeps the child's output pipes open does not
// hold up the run once the child has exited.
TEST(ProcessRunner, EndsWhenTheChildExitsThoughItsPipesStayOpen) {
  auto r = sh("sleep 300 & echo $!; echo done >&2", 60s);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.stderrText, "done\n");
  const pid_t left = std::stoi(r.stdoutText);
  EXPECT_TRUE(running(left));
  ::kill(left, SIGKILL);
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
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(r.err.ok(), c.error.empty());
    EXPECT_EQ(r.stdoutText, "out");
    EXPECT_EQ(r.stderrText, "err");
  }
}

TEST(ProcessRunner, ChildHasNoInputAndDefaultSignalHandling) {
  // `cat` would wait for the test's own stdin if the child inherited it.
  auto r = sh("cat; echo done");
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.stdoutText, "done\n");

  // Ignored signals are inherited across exec unless reset: with SIGPIPE
  // ignored, `yes` would complain about a broken pipe instead of dying
  // quietly.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  r = sh("yes | head -n 1");
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.stdoutText, "y\n");
  EXPECT_EQ(r.stderrText, "");
}

// Input larger than any socket buffer reaches the child whole while its
// output is read, and input the child never reads does not hold up the run
// nor end the caller with SIGPIPE (which a test process does not ignore).
TEST(ProcessRunner, WritesTheInputWhileReadingTheOutput) {
  std::string input(3 << 20, 'i');
  input[1000] = '\0';
  input += "\r\nend";
  RunOptions options = shOptions();
  options.input = input;
  options.outputKept = 4 << 20;
  auto r = ProcessRunner().Run({"sh", "-c", "cat; echo; echo done >&2"}, options);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.stdoutText, input + "\n");
  EXPECT_EQ(r.stderrText, "done\n");

  r = ProcessRunner().Run({"sh", "-c", "exec 0<&-; echo gone"}, options);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.stdoutText, "gone\n");
}

TEST(ProcessRunner, ChildInheritsNoDescriptorsBeyondItsThreeStreams) {
  // The service's sockets and its half-written properties file are opened
  // without close-on-exec by some libraries; a tool that starts a daemon
  // (the relay script) would otherwise keep them open for its whole life.
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately not O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto r = ProcessRunner().Run({"ls", "/proc/self/fd/" + std::to_string(fd)}, {"ls", 60s});
  ::close(fd);
  EXPECT_EQ(r.err.message(), "exit status 2") << r.stdoutText;
  // The three standard streams are still there.
  EXPECT_TRUE(sh("test -e /proc/self/fd/0 && test -e /proc/self/fd/1 && test -e /proc/self/fd/2").err.ok());
}

TEST(ProcessRunner, HandsAListeningSocketOverAsDescriptorThreeAndSaysSo) {
  // Whatever number the socket has here (3 itself when that is free), the
  // child finds it at 3 with LISTEN_FDS=1, and nothing else beyond its
  // streams.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 3);
  int high = ::fcntl(sock, F_DUPFD_CLOEXEC, 10);
  int extra = ::open("/dev/null", O_RDONLY);
  ::setenv("LISTEN_PID", "1", 1);
  const std::string check =
      "test -S /proc/self/fd/3 && test ! -e /proc/self/fd/4 && test \"$LISTEN_FDS\" = 1 && test -z \"$LISTEN_PID\"";
  for (int fd : {sock, high}) {
    RunOptions options = shOptions();
    options.listeningSocket = fd;
    auto r = ProcessRunner().Run({"sh", "-c", check}, options);
    EXPECT_TRUE(r.err.ok()) << "socket at " << fd << ": " << r.err.message();
  }
  ::unsetenv("LISTEN_PID");
  EXPECT_FALSE(sh("test -n \"$LISTEN_FDS\"").err.ok());
  ::close(extra);
  ::close(high);
  ::close(sock);
}

TEST(ProcessRunner, MissingToolsAreReportedWithoutOutput) {
  ProcessRunner runner;
  auto r = runner.Run({"quellor-no-such-tool", "x"}, {"quellor-no-such-tool", 60s});
  EXPECT_EQ(r.err.message(), "exec: \"quellor-no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(runner.LookPath("quellor-no-such-tool"), "");

  r = runner.Run({"/nonexistent/quellor_tool.sh", "1"}, {"quellor_tool.sh", 60s});
  EXPECT_EQ(r.err.message(), "fork/exec /nonexistent/quellor_tool.sh: no such file or directory");
}

class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  void makeFile(const std::string& rel, const std::string& body, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << body;
    chmod((dir_ + "/" + rel).c_str(), mode);
  }
  testsupport::TempDir temp_{"quellor-runner"};
  const std::string dir_ = temp_.path();
  std::string oldPath_;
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
  auto r = runner.Run({"tool", "one", "two words"}, {"tool", 60s});
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.stdoutText, "c one two words\n");
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace quellor::process
