// Raw HTTP bytes through the server's request parser and the router into
// the real service's route table. The service runs on temporary paths with
// a recording runner (no tool is started) and an in-process account API
// that knows the user "ann".
//
// Input: one flag byte, then up to eight requests back to back, parsed with
// the server's limits (its own reading, with the read buffer that bounds
// chunk lines and trailers, is fuzzed by httpserver_fuzz). Flag bit 0 gives every request without an
// Authorization header the current host's token, so the routes behind the
// token check are reached. Each input starts from a service without a
// properties file.
#include <stdlib.h>
#include <unistd.h>

// Boost.Asio headers need <utility> first with Boost 1.74 under C++20.
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "accountapi/inprocess.h"
#include "httpserver/router.h"
#include "httpserver/server.h"
#include "localapi/authtoken.h"
#include "killswitch/nft_firewall.h"
#include "networkmanager/networkmanager.h"
#include "service/fake_account_api.h"
#include "service/service.h"
#include "support/fake_relay_host.h"
#include "support/recording_runner.h"
#include "networkmanager/release.h"

namespace http = boost::beast::http;
using namespace quellor;

namespace {

constexpr const char* kHost = "fuzz-host";

const char* kAccount = R"({"Confirmed":true,"UserId":"u-1","Vpn":{"AccountLevel":"pro",)"
                       R"("Protocols":["pptp","openvpn-160","openvpn-256"],"Locations":[)"
                       R"({"CountryCode":"NL","Hostname":"ams.quellor.example","IP":"203.0.113.7",)"
                       R"("Latitude":52.5,"Longitude":4.75,"Name":"Amsterdam","Protocols":["pptp"],)"
                       R"("Rank":1,"Region":"Europe"},)"
                       R"({"CountryCode":"US","Hostname":"nyc.quellor.example","IP":"198.51.100.9",)"
                       R"("Latitude":40.5,"Longitude":-74,"Name":"New York","Protocols":null,)"
                       R"("Rank":2,"Region":"America"}]}})";

struct World {
  std::string dir;
  std::ostream nowhere{nullptr};
  LogSink toolLog{nowhere};  // outlives what writes to it
  LogSink requestLog{nowhere};
  testsupport::RecordingRunner runner;
  testsupport::FakeRelayHost relayHost{runner};
  std::unique_ptr<testing::FakeAccountApi> accountApi;
  std::unique_ptr<networkmanager::Release> release;
  std::unique_ptr<accountapi::AccountApi> api;
  std::unique_ptr<networkmanager::NetworkManager> networkManager;
  std::unique_ptr<killswitch::NftFirewall> firewall;
  std::string token;
};

World* world = nullptr;

void RemoveWorld() {
  if (world == nullptr) return;
  world->accountApi->Stop();
  std::error_code ec;
  std::filesystem::remove_all(world->dir, ec);
}

// Parses one request from the front of `rest` as the server would; false
// when the bytes hold no whole request.
bool NextRequest(std::string_view& rest, httpserver::Request& request) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(httpserver::ServerOptions{}.headLimit);
  parser.body_limit(httpserver::ServerOptions{}.bodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    // The connection ends after the input: a request cut short is dropped.
    if (rest.empty()) return false;
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == http::error::need_more && used > 0) ec = {};
    if (ec || used == 0) return false;
  }
  auto message = parser.release();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  request.remoteAddress = "127.0.0.1:40000";
  request.peer.admitted = true;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  char tmpl[] = "/tmp/quellor-fuzz-http-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  world->dir = tmpl;
  const std::string& dir = world->dir;
  std::filesystem::create_directories(dir + "/connections");
  std::filesystem::copy(QUELLOR_TEMPLATES_DIR, dir + "/templates");
  std::ofstream(dir + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n";
  world->runner.Script("ip route show", {.stdoutText = "default via 192.0.2.1 dev eth0\n"});
  world->accountApi = std::make_unique<testing::FakeAccountApi>();
  world->accountApi->Answer("ann", 200, kAccount);
  world->release = std::make_unique<networkmanager::Release>(
      networkmanager::ReleaseFiles{dir + "/os-release", dir + "/redhat-release"});
  world->api = std::make_unique<accountapi::HttpsAccountApi>(world->accountApi->Url(), world->toolLog);
  world->networkManager = std::make_unique<networkmanager::NetworkManager>(
      world->runner, *world->release, world->toolLog,
      networkmanager::Paths{dir + "/templates/", dir + "/connections/", dir + "/quellor_scintra.sh"},
      [](std::chrono::seconds) {}, networkmanager::ToolLimits{}, &world->relayHost);
  // Runs nft only through the recording runner; the rules file stays in the world's folder.
  world->firewall = std::make_unique<killswitch::NftFirewall>(world->runner, dir + "/quellor.nft");
  world->token = "Token " + localapi::Md5B64(kHost);
  std::atexit(RemoveWorld);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool addToken = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string propertiesPath = world->dir + "/quellor_service.conf";
  ::unlink(propertiesPath.c_str());
  service::Service svc(service::Dependencies{
      .propertiesPath = propertiesPath,
      .hostname = []() -> Result<std::string> { return {kHost, {}}; },
      .release = *world->release,
      .accountApi = *world->api,
      .networkManager = *world->networkManager,
      .firewall = *world->firewall,
      .log = world->toolLog,
  });
  svc.LoadProperties();
  httpserver::Router router(world->requestLog, world->requestLog);
  svc.Register(router);

  for (int i = 0; i < 8; ++i) {
    httpserver::Request request;
    if (!NextRequest(rest, request)) break;
    const bool hasToken = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
      return boost::beast::iequals(h.first, "Authorization");
    });
    if (addToken && !hasToken) {
      request.headers.emplace_back("Authorization", world->token);
    }
    (void)router.BlockingOf(request);
    const httpserver::Response response = router.Serve(request);
    if (response.status < 100 || response.status > 599) {
      std::fprintf(stderr, "answer with status %d\n", response.status);
      std::abort();
    }
  }
  return 0;
}
