// The service's own check of whose a process is: the caller's own, any for
// root, another user's refused, and a PID whose process ended never taken
// for it.
#include "split/processes.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace quellor::split {
namespace {

// A child that sleeps as `uid` until killed.
pid_t sleeper(uid_t uid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::getuid() && ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// Whether `check` holds in a child that may not signal other users'
// processes (no CAP_KILL), as the service's unit runs.
template <typename Check>
bool withoutKill(Check check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &head, data) != 0) ::_exit(2);
    data[CAP_KILL / 32].effective &= ~(1u << (CAP_KILL % 32));
    if (::syscall(SYS_capset, &head, data) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessesTest, OwnOrRootsAreTakenAnotherUsersAreNot) {
  const uid_t me = ::getuid();
  const pid_t mine = sleeper(me);
  const Result<Process> own = OpenProcess(mine, me);
  ASSERT_TRUE(own.err.ok()) << own.err.message();
  EXPECT_EQ(own.value.pid, mine);
  EXPECT_EQ(own.value.uid, me);
  EXPECT_FALSE(own.value.command.empty());
  EXPECT_TRUE(own.value.pidfd.Alive());
  EXPECT_TRUE(OpenProcess(mine, std::nullopt).err.ok());
  const Result<Process> stranger = OpenProcess(mine, me + 4242);
  EXPECT_TRUE(stranger.err.IsRejected());
  EXPECT_EQ(stranger.err.message(), "process " + std::to_string(mine) + " is not yours");

  // The pidfd tells of the end, which ends the exclusion.
  end(mine);
  EXPECT_FALSE(own.value.pidfd.Alive());
  EXPECT_TRUE(OpenProcess(mine, me).err.IsNotFound());

  if (me != 0) GTEST_SKIP() << "another user's process needs root to start";
  const pid_t nobodys = sleeper(65534);
  // Until the child has changed its uid, it is still root's.
  for (int i = 0; i < 200 && OpenProcess(nobodys, 65534).err.IsRejected(); ++i) ::usleep(5000);
  EXPECT_TRUE(OpenProcess(nobodys, 65534).err.ok());
  EXPECT_TRUE(OpenProcess(nobodys, 1000).err.IsRejected());
  EXPECT_TRUE(OpenProcess(nobodys, std::nullopt).err.ok());
  EXPECT_TRUE(withoutKill([&] { return OpenProcess(nobodys, 65534).err.ok(); }))
      << "taken for ended by a service that may not signal it";
  end(nobodys);
}

TEST(ProcessesTest, APidReadWhileItsProcessEndedIsNotTaken) {
  // The status is read from a pipe of the test's own, which shows the
  // caller's uid and ends only after the process has ended: what the
  // service would read if the PID were reused in between.
  const uid_t me = ::getuid();
  const pid_t gone = sleeper(me);
  char tmpl[] = "/tmp/quellor-proc-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string dir = root + "/" + std::to_string(gone);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir + "/status").c_str(), 0600), 0);
  std::ofstream(dir + "/cmdline") << "sleeper";
  std::thread writer([&] {
    std::ofstream status(dir + "/status");
    status << "Name:\tsleeper\nUid:\t" << me << "\t" << me << "\t" << me << "\t" << me << "\n";
    status.flush();
    end(gone);
  });
  const Result<Process> got = OpenProcess(gone, me, root);
  writer.join();
  EXPECT_TRUE(got.err.IsNotFound()) << got.err.message();
  std::filesystem::remove_all(root);

  EXPECT_TRUE(OpenProcess(gone, me).err.IsNotFound());
  for (pid_t bad : {0, -1}) EXPECT_TRUE(OpenProcess(bad, std::nullopt).err.IsNotFound());
}

}  // namespace
}  // namespace quellor::split
