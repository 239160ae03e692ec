// The split tunnelling routes through the real service: who may exclude
// which process, the list that follows the processes' lives, the clear
// refusals that change nothing, and the subnets kept across restarts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_fixture.h"

namespace quellor::service {
namespace {

// Records where processes were put; the cgroup is a name only.
struct Placed {
  std::mutex mutex;
  std::vector<std::string> calls;
};

class RecordingPlacement : public split::Placement {
 public:
  explicit RecordingPlacement(Placed& placed) : placed_(placed) {}
  Result<killswitch::CgroupRef> Prepare() override {
    record("prepare");
    return {{1, 77, "quellor-exclude"}, {}};
  }
  Error Place(pid_t pid) override {
    record("place " + std::to_string(pid));
    return {};
  }
  Error Return(pid_t pid, const std::string&) override {
    record("return " + std::to_string(pid));
    return {};
  }
  Error Remove() override {
    record("remove");
    return {};
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(placed_.mutex);
    placed_.calls.push_back(std::move(call));
  }
  Placed& placed_;
};

pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

class SplitRoutesTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    splitPlacement_ = [this] { return std::make_unique<RecordingPlacement>(placed_); };
  }
  std::vector<std::string> placed() {
    std::lock_guard lock(placed_.mutex);
    return placed_.calls;
  }
  Placed placed_;
};

TEST_F(SplitRoutesTest, ProgramsAreTheCallersOwnAndLeaveTheListWhenTheyEnd) {
  start();
  const pid_t child = sleeper();
  const std::string path = "/split/programs/" + std::to_string(child);

  // A member of the group may not take root's process.
  root_.users.users[1000] = {"ann", 1000};
  root_.users.groups["quellor"] = {990, {"ann"}};
  root_.owners.Set({1000, {}});
  auto refused = call("PUT", path);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"status":"process )" + std::to_string(child) + R"( is not yours"})");
  EXPECT_EQ(call("GET", "/split").body, R"({"programs":[],"subnets":[]})");

  root_.owners.Set({0, {}});
  auto taken = call("PUT", path);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, R"({"status":"Process outside the tunnel"})");
  const auto listed = call("GET", "/split");
  EXPECT_NE(listed.body.find(R"({"pid":)" + std::to_string(child) + R"(,"user":")"), std::string::npos) << listed.body;
  EXPECT_EQ(placed(), (std::vector<std::string>{"prepare", "place " + std::to_string(child)}));

  // Nor may the member put it back.
  root_.owners.Set({1000, {}});
  EXPECT_EQ(call("DELETE", path).status, 409);
  root_.owners.Set({0, {}});
  EXPECT_EQ(call("DELETE", path).body, R"({"status":"Process back in the tunnel"})");
  EXPECT_EQ(call("DELETE", path).status, 404);

  // Excluded again, then its end takes it off the list.
  EXPECT_EQ(call("PUT", path).status, 200);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string after;
  for (int i = 0; i < 200; ++i) {
    after = call("GET", "/split").body;
    if (after == R"({"programs":[],"subnets":[]})") break;
    ::usleep(10000);
  }
  EXPECT_EQ(after, R"({"programs":[],"subnets":[]})");
  // Gone now: not excluded, and a clear error.
  auto gone = call("PUT", path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"status":"process )" + std::to_string(child) + R"( does not exist"})");
  for (const char* bad : {"/split/programs/0", "/split/programs/-3", "/split/programs/12x"}) {
    EXPECT_EQ(call("PUT", bad).status, 400) << bad;
  }
}

TEST_F(SplitRoutesTest, WithoutCgroupV2NoProgramIsExcluded) {
  splitPlacement_ = nullptr;
  start();
  const pid_t child = sleeper();
  auto refused = call("PUT", "/split/programs/" + std::to_string(child));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body,
            R"({"status":"split tunnelling needs the cgroup v2 hierarchy, which this host does not mount"})");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SplitRoutesTest, SubnetsAreKeptAcrossRestartsAndRefusalsChangeNothing) {
  start();
  EXPECT_EQ(call("PUT", "/split/subnets/2001:db8:9::/48").body, R"({"status":"Subnet outside the tunnel"})");
  EXPECT_EQ(call("PUT", "/split/subnets/192.0.2.0/24").status, 200);
  EXPECT_EQ(call("PUT", "/split/subnets/192.0.2.0/24").status, 200);  // once only
  for (const char* bad : {"/split/subnets/0.0.0.0/0", "/split/subnets/192.0.2.1/24", "/split/subnets/192.0.2.0/x",
                          "/split/subnets/host/24"}) {
    EXPECT_EQ(call("PUT", bad).status, 400) << bad;
  }
  start();
  EXPECT_EQ(call("GET", "/split").body, R"({"programs":[],"subnets":["192.0.2.0/24","2001:db8:9::/48"]})");
  EXPECT_NE(readProperties().find(R"("SplitSubnets": [
        "2001:db8:9::/48",
        "192.0.2.0/24"
    ])"),
            std::string::npos)
      << readProperties();
  EXPECT_EQ(call("DELETE", "/split/subnets/2001:db8:9::/48").status, 200);
  EXPECT_EQ(call("DELETE", "/split/subnets/2001:db8:9::/48").status, 404);
  EXPECT_EQ(call("GET", "/split").body, R"({"programs":[],"subnets":["192.0.2.0/24"]})");
}

}  // namespace
}  // namespace quellor::service
