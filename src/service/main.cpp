// quellorservice: wires the production paths and tools into the service
// and serves the local API until the process is killed.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "common/log_sink.h"
#include "httpserver/server.h"
#include "killswitch/netlink_firewall.h"
#include "killswitch/nft_firewall.h"
#include "localapi/access.h"
#include "networkmanager/networkmanager.h"
#include "peeraccess/gate.h"
#include "service/service.h"
#include "sysevents/system_events.h"
#include "accountapi/helper.h"
#include "networkmanager/release.h"
#include "networkmanager/reservedports.h"
#include "process/runner.h"

int main() {
  using namespace quellor;
  // One heap for all threads: each thread that allocates would otherwise
  // get an arena of its own that keeps the pages it freed. Large blocks
  // (answers, written settings) come from and go straight back to the
  // system, at a fixed threshold rather than one that grows with them.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // A client that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // As the first process of a container the service inherits every orphan,
  // among them a relay that a tool started in the background.
  process::ReapAdoptedChildren();
  // The relay listens on a fixed port inside the ephemeral range: any
  // outgoing connection given that port would make its start fail until
  // the connection is gone, up to a minute later.
  if (Error err = networkmanager::ReserveLocalPort(networkmanager::kScintraLocalPort); !err.ok()) {
    std::cerr << "quellorservice: " << err.message() << std::endl;
  }
  // The connection cap follows the open-file soft limit, often far below
  // the hard one: raise it to the hard limit, but no further than the
  // largest cap needs, since the tools started inherit it.
  rlimit files{};
  constexpr rlim_t kFilesNeeded = 4 * httpserver::kMaxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < std::min(files.rlim_max, kFilesNeeded)) {
    files.rlim_cur = std::min(files.rlim_max, kFilesNeeded);
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }

  process::ProcessRunner runner;
  networkmanager::Release release;
  LogSink log(std::cout);
  // Decides the nmcli command word from the release, once.
  networkmanager::NetworkManager networkManager(runner, release, log);
  // The exchange runs in a helper program of ours, so that the service
  // loads no TLS stack.
  accountapi::HelperAccountApi accountApi(accountapi::HelperPath(QUELLOR_ACCOUNT_HELPER_DIR), runner,
                                          QUELLOR_ACCOUNT_API_URL, log);
  // Lockdown lets the helper's marked exchange reach the API, and no other.
  accountApi.MarkSockets(killswitch::kAccountApiMark);
  service::AccountApiPlace accountApiPlace(accountApi.Url());
  // The table is the service's own where the kernel keeps owned tables;
  // elsewhere, and where QUELLOR_FIREWALL=nft asks for it (the black-box
  // tests, whose stub nft stands for the firewall), nft writes it.
  std::unique_ptr<killswitch::Firewall> firewall;
  const char* backend = std::getenv("QUELLOR_FIREWALL");
  if (backend == nullptr || std::string_view(backend) != "nft") {
    auto owned = killswitch::NetlinkFirewall::Open({.rulesPath = service::kKillSwitchRulesPath}, runner);
    if (owned.err.ok()) {
      firewall = std::move(owned.value);
    } else {
      std::cerr << "quellorservice: firewall: " << owned.err.message() << "; nft writes the table instead"
                << std::endl;
    }
  }
  if (!firewall) firewall = std::make_unique<killswitch::NftFirewall>(runner, service::kKillSwitchRulesPath);

  service::Service svc(service::Dependencies{
      .propertiesPath = service::quellorServiceConfigurationPath,
      .targetPath = service::kTargetPath,
      .hostname = localapi::SystemHostname,
      .release = release,
      .accountApi = accountApi,
      .networkManager = networkManager,
      .firewall = *firewall,
      .log = log,
      .host =
          [&runner, &accountApiPlace] {
            killswitch::Host host = service::ReadHost(runner);
            accountApiPlace.AddTo(host);
            return host;
          },
      .reportRunner = &runner,
      // Excluded programs run in systemd's slice where systemd runs the
      // host, else in a cgroup of ours on the cgroup v2 mount.
      .splitPlacement = split::Splitter::PlacementForHost(runner),
      .splitRouting = true,
  });
  svc.RemoveSaveLeftovers();
  svc.LoadProperties();
  // Rules that cannot be settled are reported; the service still serves, so
  // that the user can lift them.
  if (Error err = svc.SettleKillSwitch(); !err.ok()) {
    std::cerr << "quellorservice: kill switch: " << err.message() << std::endl;
  }
  if (Error err = svc.WatchProtection(); !err.ok()) {
    std::cerr << "quellorservice: firewall watch: " << err.message() << std::endl;
  }

  // Drops, stalls, the network and sleep reach the supervisor from the
  // system bus, rtnetlink and the tunnel's counters, on the service's one
  // event loop; the tunnel it reports up is the one watched.
  sysevents::SystemEvents events(svc.Loop(), [&svc](const supervisor::Event& event) { svc.Post(event); }, log,
                                 sysevents::Settings{.busAddress = {}, .tunnelPatterns = networkmanager::TunnelDevicePatterns()});
  svc.SetSupervisorListener([&events](const supervisor::Status& status) { events.Follow(status); });
  svc.SetHealthSource([&events] {
    const sysevents::Health health = events.TunnelHealth();
    return service::TunnelHealth{health.lastHeard, health.roundTrip};
  });
  events.Start();
  if (Error err = svc.StartSupervisor(); !err.ok()) {
    std::cerr << "quellorservice: connection target: " << err.message() << std::endl;
  }

  LogSink faults(std::cerr);
  httpserver::Router router(log, faults);
  svc.Register(router);

  // Who may call: root and the group's members, by the kernel's word on
  // the owner of each connection's client socket.
  peeraccess::KernelSocketOwners socketOwners;
  peeraccess::SystemUserDatabase users;
  peeraccess::Gate gate(socketOwners, users, localapi::kAccessGroup);
  httpserver::Server server(router, gate);
  const std::string address = svc.ListenAddress();
  if (Error err = server.Listen(address); !err.ok()) {
    std::cerr << "quellorservice: " << err.message() << std::endl;
    return 1;
  }
  std::cout << "Listening and serving HTTP on " << address << std::endl;
  server.Run();
  return 0;
}
