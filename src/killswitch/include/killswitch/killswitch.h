// The kill switch: while it is engaged the host sends and accepts only what
// the VPN tunnel needs (Ruleset tells exactly what), through an nftables
// table of our own, "inet quellor". The table is written to a file and
// loaded as a whole with `nft -f`, which replaces an earlier one in the same
// step, and removed as a whole with `nft delete table inet quellor`; no other
// table is read or touched. Every nft run goes through the given Runner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "sysutils/runner.h"

namespace quellor::killswitch {

// The table as nft names it.
inline constexpr const char* kTableFamily = "inet";
inline constexpr const char* kTableName = "quellor";

enum class Transport { Udp, Tcp };

// What the tunnel needs on the physical links besides DHCP and neighbour
// discovery: its own packets to and from the VPN server.
struct Passage {
  std::string serverAddress;  // an IPv4 or IPv6 address as text
  Transport transport = Transport::Udp;
  std::int64_t port = 0;       // the server's port
  bool gre = false;            // the tunnel's data travels as GRE as well (pptp)
  std::string devicePattern;   // the tunnel device's name; a trailing "*" matches any rest
};

// The whole text of the rules file for `passage`: the table of ours, created
// if missing, deleted and defined anew, so that `nft -f` swaps it in one
// transaction. Input and output chains drop everything but loopback, the
// tunnel device, the server's address on the passage's transport and port
// (and GRE when asked), DHCPv4, DHCPv6 between link-local addresses and the
// DHCP multicast group, and IPv6 neighbour and router discovery with hop
// limit 255. An error when the server address is no IP address or the
// device pattern is not a plain interface name.
Result<std::string> Ruleset(const Passage& passage);

class KillSwitch {
 public:
  // `rulesPath`: where the loaded ruleset is kept. The file exists while the
  // rules are meant to be in force, so a service that starts again can put
  // them back (Restore) or knows that it has some to remove (LeftBehind).
  // The files are written, renamed and removed through `files`.
  KillSwitch(sysutils::Runner& runner, std::string rulesPath, file::FileCalls& files = file::SystemFileCalls());

  // Writes the ruleset for `passage` and loads it. On failure whatever was
  // in force before stays in force.
  Error Engage(const Passage& passage);

  // Removes the table of ours and the rules file. Quiet when neither exists;
  // an error only when the table is still loaded afterwards.
  Error Lift();

  // Loads the rules file an earlier Engage left behind; false when there is
  // none.
  Result<bool> Restore();

  // Whether a file of ours says rules may be loaded: the rules file, or the
  // one an Engage was loading. Asks nft nothing.
  bool LeftBehind() const;

  // Whether the table of ours is loaded right now.
  bool InPlace();

 private:
  sysutils::RunResult nft(std::vector<std::string> args);

  sysutils::Runner& runner_;
  file::FileCalls& files_;
  std::string rulesPath_;
  std::string pendingPath_;  // the ruleset while nft loads it
};

}  // namespace quellor::killswitch
