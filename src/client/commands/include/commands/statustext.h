// The words of `quellor status` and of each state `status --watch` shows:
// one line for the connection, and lines for the attempts, the kill switch
// and a tunnel without name servers. Times are in local time, with the
// date when it is not the day of `now`. The lines hold the service's texts
// as they came; they are made inert where they are printed.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "localapi/connection.h"

namespace quellor::commands {

// The one-line account of a connection state, e.g. "Connected to
// Amsterdam (nl-ams.vpn.quellor.example) over openvpn160 since 14:02:11,
// tunnel address 10.8.0.6".
std::string DescribeConnection(const localapi::ConnectionJson& state, std::time_t now);

// The line after it while the connection is on its way back: the attempt,
// why the last one failed and when the next comes, e.g. "Attempt 3, last
// failure: no answer from the server, next attempt at 14:02:15". Empty
// when there is nothing to tell.
std::string DescribeAttempts(const localapi::ConnectionJson& state, std::time_t now);

// While connected, how recently something came back through the tunnel
// and the last probe's round trip, e.g. "Last heard from the server 2 s
// ago (34 ms)". Empty when not known.
std::string DescribeHealth(const localapi::ConnectionJson& state);

// After a connect that failed: what the service does next, e.g. "The
// service keeps trying (attempt 2 at 14:02:15); "quellor disconnect" stops
// it." Empty when it does nothing more.
std::string DescribeRetry(const localapi::ConnectionJson& state, std::time_t now);

// "Next connect: Frankfurt over openvpn256" when the stored selection the
// next connect uses differs from what is up; empty otherwise.
std::string DescribeNext(const localapi::ConnectionJson& state);

// The kill switch setting and whether its rules block traffic outside the
// VPN right now, e.g. "Kill switch: on, blocking traffic outside the VPN",
// and ", LAN access allowed" when it is, whatever the switch.
std::string DescribeKillSwitch(const localapi::ConnectionJson& state);

// The line after those when the VPN is connected: the user's name servers
// ("DNS: 9.9.9.9, 149.112.112.112 (yours)"), or, without them, that the
// VPN gave no name server (names will not resolve); empty otherwise.
std::string DescribeDns(const localapi::ConnectionJson& state);

// "Auto-connect: on" when it is; empty otherwise.
std::string DescribeAutoConnect(const localapi::ConnectionJson& state);

// The pause line: until when the connection is held down; empty when no
// pause holds.
std::string DescribePause(const localapi::ConnectionJson& state, std::time_t now);

// The lockdown line: what it blocks while the tunnel is not up; empty
// while it is off.
std::string DescribeLockdown(const localapi::ConnectionJson& state);

// The lines `quellor status` prints, and `status --watch` for each state:
// those above in order, the empty ones left out.
std::vector<std::string> DescribeStatus(const localapi::ConnectionJson& state, std::time_t now);

// The lines `status --watch` prints for a state that came at `at`: those
// of DescribeStatus, the first led by the time ("14:02:11 Connected to
// ...") and the others indented under it, so that each change reads as
// one block.
std::vector<std::string> DescribeChange(const localapi::ConnectionJson& state, std::time_t at);

// "Kill switch: on" or "Kill switch: off", as status and the kill switch
// commands say it.
std::string KillSwitchLine(bool on);
// "Lockdown: on" or "Lockdown: off".
std::string LockdownLine(bool on);

}  // namespace quellor::commands
