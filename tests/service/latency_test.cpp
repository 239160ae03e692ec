// GET /servers/latency and /servers/latency/kept over a scripted prober:
// what is measured, by which transport, and how the answer reads.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "common/file.h"
#include "jsonform/jsonform.h"
#include "localapi/latency.h"
#include "service_fixture.h"

namespace quellor::service {
namespace {

using std::chrono::milliseconds;

// Three locations, listed out of name order; two share a server.
const char* const kLocations =
    R"({"Vpn":{"Locations":[)"
    R"({"Hostname":"osl.quellor.example","IP":"198.18.1.9","Name":"Oslo","Protocols":["pptp","openvpn-160"]},)"
    R"({"Hostname":"ams.quellor.example","IP":"203.0.113.7","Name":"Amsterdam","Protocols":["openvpn-256"]},)"
    R"({"Hostname":"ams2.quellor.example","IP":"203.0.113.7","Name":"Amsterdam 2","Protocols":null}],)"
    R"("Protocols":["PPTP","OpenVPN-160","OpenVPN-256"]}})";

class ScriptedProber : public latency::Prober {
 public:
  std::vector<latency::Outcome> Probe(std::span<const latency::Target> targets, const latency::Limits&) override {
    std::lock_guard<std::mutex> lock(mu);
    rounds.emplace_back(targets.begin(), targets.end());
    std::vector<latency::Outcome> out;
    for (const latency::Target& t : targets) {
      out.push_back(t.address == "203.0.113.7" ? latency::Outcome{true, true, milliseconds(12)}
                                                : latency::Outcome{true, false, {}});
    }
    return out;
  }
  std::vector<std::string> round(std::size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const latency::Target& t : rounds.at(i)) out.push_back(t.address + ":" + std::to_string(t.tcpPort));
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return rounds.size();
  }
  std::mutex mu;
  std::vector<std::vector<latency::Target>> rounds;
};

class LatencyTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    prober_ = &scripted_;
  }
  void startLoggedIn(const std::string& protocol, const std::function<void(properties::ServiceProperties&)>& more = {}) {
    properties::ServiceProperties p = properties::NewServiceProperties();
    p.Username = "ann";
    p.Password = "pw-ann";
    p.Protocol = protocol;
    if (more) more(p);
    ASSERT_TRUE(jsonform::Read(kLocations, p.UserSettings).ok());
    ASSERT_TRUE(p.Save(propertiesPath_).ok());
    start();
  }
  std::vector<localapi::LatencyJson> measures(const std::string& path) {
    const auto answer = call("GET", path);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<localapi::LatencyJson> out;
    EXPECT_TRUE(jsonform::Read(answer.body, out).ok()) << answer.body;
    return out;
  }
  ScriptedProber scripted_;
};

// At the first start of a boot, auto-connect to the fastest makes the
// fastest location offering the protocol the selection; with none that
// answers, the stored one stays.
TEST_F(LatencyTest, AutoConnectToTheFastestPicksItAtBoot) {
  struct Case {
    const char* protocol;
    const char* selected;
  } cases[] = {
      {"openvpn256", "ams.quellor.example"},  // Amsterdam answers and offers it
      {"openvpn160", "osl.quellor.example"},  // only Oslo offers it, and it is silent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    std::ofstream(dir_ + "/boot_id") << "boot-2\n";
    supervisor::SavedTarget saved{{false, "", ""}, "boot-1"};
    ASSERT_TRUE(file::WriteAtomically(targetPath(), jsonform::Write(saved), 0644).ok());
    startLoggedIn(c.protocol, [](properties::ServiceProperties& p) {
      p.ServerHostname = "osl.quellor.example";
      p.AutoConnect = true;
      p.AutoConnectFastest = true;
    });
    const std::size_t rounds = scripted_.count();
    EXPECT_TRUE(service_->StartSupervisor().ok());
    EXPECT_EQ(scripted_.count(), rounds + 1);
    EXPECT_EQ(service_->SupervisorStatus().target.ServerHostname, c.selected);
    EXPECT_EQ(service_->Properties().ServerHostname, c.selected);
  }
}

TEST_F(LatencyTest, MeasuresEachServerOnceByTheProtocolsTransportAndAnswersInListOrder) {
  startLoggedIn("openvpn160");
  // nothing is measured before somebody asks
  EXPECT_EQ(scripted_.count(), 0u);
  const std::vector<localapi::LatencyJson> got = measures("/servers/latency");
  ASSERT_EQ(scripted_.count(), 1u);
  // openvpn160 runs over UDP: an echo; the shared server is asked once.
  EXPECT_EQ(scripted_.round(0), (std::vector<std::string>{"203.0.113.7:0", "198.18.1.9:0"}));
  const std::vector<localapi::LatencyJson> want = {
      {"Amsterdam", "ams.quellor.example", "203.0.113.7", {"openvpn256", "scintra"}, true, true, 12, 1797418931},
      {"Amsterdam 2", "ams2.quellor.example", "203.0.113.7", {}, true, true, 12, 1797418931},
      {"Oslo", "osl.quellor.example", "198.18.1.9", {"pptp", "openvpn160"}, true, false, 0, 1797418931},
  };
  EXPECT_EQ(got, want);

  // Fresh measures are kept; another transport is another measure.
  (void)measures("/servers/latency");
  EXPECT_EQ(scripted_.count(), 1u);
  (void)measures("/servers/latency/scintra");
  ASSERT_EQ(scripted_.count(), 2u);
  EXPECT_EQ(scripted_.round(1), (std::vector<std::string>{"203.0.113.7:443", "198.18.1.9:443"}));
  (void)measures("/servers/latency/pptp");
  EXPECT_EQ(scripted_.round(2), (std::vector<std::string>{"203.0.113.7:1723", "198.18.1.9:1723"}));

  // The kept measures only: nothing more is measured.
  const std::vector<localapi::LatencyJson> kept = measures("/servers/latency/kept");
  EXPECT_EQ(scripted_.count(), 3u);
  EXPECT_EQ(kept, want);
}

TEST_F(LatencyTest, KeptMeasuresAreNoneBeforeAnyAndTheRoutesNeedALogin) {
  startLoggedIn("openvpn160");
  for (const localapi::LatencyJson& l : measures("/servers/latency/kept")) EXPECT_FALSE(l.Measured) << l.Name;
  EXPECT_EQ(scripted_.count(), 0u);

  ASSERT_EQ(call("DELETE", "/auth").status, 200);
  for (const char* path : {"/servers/latency", "/servers/latency/kept", "/servers/latency/pptp"}) {
    EXPECT_EQ(call("GET", path).status, 401) << path;
  }
  EXPECT_EQ(scripted_.count(), 0u);
}

}  // namespace
}  // namespace quellor::service
