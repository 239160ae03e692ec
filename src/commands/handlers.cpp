#include "commands/handlers.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string_view>
#include <utility>

#include "commands/interrupt.h"
#include "commands/nearnames.h"
#include "commands/progress.h"
#include "commands/prompt.h"
#include "common/text.h"
#include "hostnet/lan.h"
#include "jsonform/jsonform.h"

namespace quellor::commands {
namespace {

// The client's own order: it differs on purpose from the
// service's (Settings::GetPreferredProtocol, with ipsec where this has l2tp).
constexpr std::array<std::string_view, 5> kProtocolPreference = {
    "openvpn256", "openvpn160", "scintra", "l2tp", "pptp"};

constexpr char kServersHeading[] = "Quellor Servers";
constexpr char kProtocolsHeading[] = "Quellor Protocols";
constexpr char kSelectionPrompt[] = "Please enter the number of your selection:";
constexpr char kInvalidSelection[] = "Number of selection is invalid.";
constexpr char kServerNotFound[] = "Server not found.";
constexpr char kProtocolNotFound[] = "Protocol not found.";
constexpr char kNoLocations[] = "The account has no server locations.";
constexpr char kInterrupted[] = "Interrupted";
constexpr char kInterruptedConnecting[] = "Interrupted; the service goes on connecting (\"quellor disconnect\" stops it)";

// The names near `typed` among locations (records with a Name and a
// Hostname), in their order.
template <class Locations>
std::vector<std::string> nearServers(const std::string& typed, const Locations& locations) {
  // Each location is offered with both its names in one call, so it is a single candidate
  // whichever of the two the typed word resembles.
  NearNames near(typed);
  for (const auto& l : locations) near.Offer({l.Name, l.Hostname});
  return near.Best();
}

std::vector<std::string> nearProtocols(const std::string& typed, const std::vector<std::string>& offered) {
  NearNames near(typed);
  for (const std::string& p : offered) near.Offer({p});
  return near.Best();
}

// "Error: no server named "X". Did you mean "Y"?" or, with nothing near,
// the command that lists them all.
std::string noneNamed(std::string_view kind, const std::string& typed, const std::vector<std::string>& near,
                      std::string_view listCommand) {
  // An empty `near` decides the second sentence. With kind "server" and nothing near, the line for
  // "Olso" is: Error: no server named "Olso". See "quellor server list".
  std::string line = "Error: no " + std::string(kind) + " named \"" + typed + "\". ";
  line += near.empty() ? "See \"" + std::string(listCommand) + "\"." : DidYouMean(near);
  return line;
}

std::string killSwitchLine(bool on) { return std::string("Kill switch: ") + (on ? "on" : "off"); }

std::string lanLine(bool allowed) { return std::string("LAN access: ") + (allowed ? "allowed" : "blocked"); }

std::string trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// "%2d: " - the number right-aligned in two columns.
std::string numbered(std::size_t n) {
  // 7 gives " 7: ", 12 gives "12: " and 100 simply grows to "100: ". The largest 64-bit number has
  // 20 digits, so the buffer has room to spare.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%2zu: ", n);
  return buf;
}

// "14:02:11" for a time of the same local day as `now`, else
// "2026-12-15 14:02:11".
std::string localTime(std::time_t t, std::time_t now) {
  std::tm at{}, today{};
  localtime_r(&t, &at);
  localtime_r(&now, &today);
  // The year is compared as well because tm_yday only counts days within a year. Two minutes
  // across midnight are enough for the long form: 23:59 seen at 00:01 is another day.
  const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  char buf[32];
  std::strftime(buf, sizeof buf, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
  return buf;
}

// Reads "YYYY-MM-DDTHH:MM:SSZ" as the service writes it.
bool parseUtc(const std::string& text, std::time_t& t) {
  std::tm tm{};
  char zone = 0;
  // All seven conversions must succeed, so an empty text, as for a time that is not set, gives
  // false and the callers leave the time out. The character right after the seconds has to be Z:
  // "14:02:11.5Z" stops at the dot and is refused, as is an offset such as +02:00.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
      zone != 'Z') {
    return false;
  }
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would take them for local time and shift the result by
  // the zone's offset. Its error value -1 is also the second before 1970, which therefore counts
  // as unreadable.
  t = timegm(&tm);
  return t != static_cast<std::time_t>(-1);
}

std::string withoutPrefix(const std::string& address) { return address.substr(0, address.find('/')); }

}  // namespace

std::string DescribeConnection(const localapi::ConnectionJson& c, std::time_t now) {
  std::string line;
  if (c.State == localapi::kStateConnected) {
    line = "Connected to";
  } else if (c.State == localapi::kStateConnecting) {
    line = "Connecting to";
  } else if (c.State == localapi::kStateDisconnecting) {
    line = "Disconnecting from";
  } else if (c.State == localapi::kStateReconnecting) {
    line = "Reconnecting to";
  } else if (c.State == localapi::kStateWaitingForNetwork) {
    line = "Waiting for a network to reconnect to";
  } else {
    // Taken for any state not named above, an empty one included. It returns at once so that no
    // server, protocol or time is added to a connection that is not there.
    return "Disconnected";
  }
  if (!c.Server.empty()) {
    line += " " + c.Server;
    if (!c.Hostname.empty()) line += " (" + c.Hostname + ")";
  } else if (!c.Hostname.empty()) {
    line += " " + c.Hostname;
  } else {
    line += " the VPN";
  }
  if (!c.Protocol.empty()) line += " over " + c.Protocol;
  // `since` has no value until parseUtc returns true, so it may be used only inside this if.
  if (std::time_t since; parseUtc(c.Since, since)) line += " since " + localTime(since, now);
  if (c.Addresses && !c.Addresses->empty()) {
    line += c.Addresses->size() == 1 ? ", tunnel address " : ", tunnel addresses ";
    for (std::size_t i = 0; i < c.Addresses->size(); ++i) {
      line += (i > 0 ? ", " : "") + withoutPrefix((*c.Addresses)[i]);
    }
  }
  return line;
}

// The first part present starts the sentence and later ones follow a comma: "Attempt 3, last
// failure: timed out, next attempt at 14:02:11", or "Last failure: timed out" alone. The result is
// empty when there is nothing to tell, and callers then print no line. Once connected the
// attempt's number is dropped, but a failure that is still reported is shown.
std::string DescribeAttempts(const localapi::ConnectionJson& c, std::time_t now) {
  std::string line;
  if (c.Attempt > 0 && c.State != localapi::kStateConnected) line = "Attempt " + std::to_string(c.Attempt);
  if (!c.Failure.empty()) line += (line.empty() ? "Last failure: " : ", last failure: ") + c.Failure;
  if (std::time_t retry; parseUtc(c.Retry, retry)) {
    line += (line.empty() ? "Next attempt at " : ", next attempt at ") + localTime(retry, now);
  }
  return line;
}

std::string DescribeKillSwitch(const localapi::ConnectionJson& state) {
  std::string line = killSwitchLine(state.KillSwitch);
  // Blocking is asked before the setting, so traffic that is being blocked is reported even when
  // the switch reads off.
  if (state.Blocking) {
    line += ", blocking traffic outside the VPN";
  } else if (state.KillSwitch) {
    // On without blocking has two causes: a connection is wanted but the rules are not in force,
    // or none is wanted and there is nothing to guard.
    line += state.Wanted ? ", not blocking (its rules are not in force)" : ", not blocking (no connection wanted)";
  } else {
    // Off and not blocking ends here, as the LAN setting has no effect then and would only
    // confuse.
    return line;
  }
  if (state.Lan == localapi::kLanAllow) line += ", LAN access allowed";
  return line;
}

std::string DescribeDns(const localapi::ConnectionJson& state) {
  // A missing Dns field means the service said nothing about name servers, so there is no warning;
  // only a list that is present and empty earns one.
  if (state.State != localapi::kStateConnected || !state.Dns || !state.Dns->empty()) return {};
  return "DNS: the VPN gave no name server; names will not resolve";
}

std::string SshCutWarning(const std::string& sshConnection, const std::vector<hostnet::Prefix>& lan) {
  const std::optional<hostnet::Prefix> client = hostnet::SshClientAddress(sshConnection);
  // An empty result means no warning: either the text gave no client address or the client is not
  // in one of the LAN's ranges. The address is tested first because the second check reads it.
  if (!client || !hostnet::InLan(lan, *client)) return {};
  return "Warning: the kill switch blocks the LAN, so this SSH session from " + client->Text() +
         " will be cut; to keep it, run \"quellor killswitch lan allow\" first";
}

std::string Deps::environment(const char* name) {
  // getenv gives null for a name that is not set, and a std::string must not be made from null. An
  // unset variable and an empty one therefore look the same to the caller.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// out_ is chosen from deps_, not from the parameter, which has been moved from by then; deps_ must
// therefore be initialised before out_. The callback registered below keeps `this`, so the object
// has to stay where it was built.
Handlers::Handlers(Deps deps)
    : deps_(std::move(deps)), out_(deps_.out ? *deps_.out : std::cout) {
  // A caller the service will not serve learns why and how to join, once,
  // whichever request of the command met the refusal.
  deps_.client.OnPermissionDenied([this] {
    out_ << serviceclient::PermissionDenied() << "\n";
    exit(1);
  });
}

void Handlers::exit(int status) {
  // Flushed first because std::exit destroys no local objects and knows nothing of a stream passed
  // in through Deps. A deps_.exit hook may return, so code after a call to this method must still
  // make sense.
  out_.flush();
  if (deps_.exit) {
    deps_.exit(status);
  } else {
    std::exit(status);
  }
}

// Hands the error back unchanged, so a handler can print and return in one statement. The names in
// `near` add a second line; an empty list adds none.
Error Handlers::fail(const char* prefix, const Error& err, const std::vector<std::string>& near) {
  out_ << prefix << " " << err.message() << "\n";
  if (!near.empty()) out_ << DidYouMean(near) << "\n";
  return err;
}

Error Handlers::failed(std::string_view what, const Error& err) {
  // A service that cannot be reached is what went wrong, whatever the command.
  if (err.IsNoAnswer() || what.empty()) {
    out_ << "Error: " << err.message() << "\n";
  } else {
    out_ << "Error: " << what << ": " << err.message() << "\n";
  }
  return err;
}

Error Handlers::failed(std::string_view what, const serviceclient::ActionResult& r) {
  // Only a refusal that was really answered is handled here. Everything else goes to the overload
  // above with r.err, which is where a service that gave no answer is told apart. The refusal's
  // text becomes a Rejected error, so the command fails even if r.err itself is ok.
  if (!r.answered() || !r.refused()) return failed(what, r.err);
  out_ << "Error: " << what << ": " << r.refusal << "\n";
  return Error::Rejected(r.refusal);
}

// --- prompts -------------------------------------------------------------

Result<std::string> Handlers::interact(const std::string& prompt, bool hidden) {
  Result<std::string> r;
  // Only a hidden value is read without a prompt when input is no terminal; a user name is
  // prompted for in any case.
  if (hidden && !IsTerminal(deps_.inFd)) {
    // A script passes the password as one line of input, out of sight of
    // ps and shell history; there is nobody to prompt.
    r = ReadLine(deps_.inFd);
    if (r.err.ok() && !r.value.empty() && r.value.back() == '\r') r.value.pop_back();
  } else {
    // Flushed because the prompt has no line break and the read that follows waits for the user.
    out_ << prompt << ": " << std::flush;
    r = hidden ? ReadHiddenLine(deps_.inFd, out_) : ReadLine(deps_.inFd);
  }
  if (!r.err.ok()) return {"", r.err};
  // Trimmed like the command-line arguments in procLogin, so a value is the same whichever way it
  // was entered.
  return {trim(r.value), {}};
}

// Asks only for what is empty, the user name first, so a script that supplies both has to write
// them in that order, one line each. The first failed read ends it. An empty answer is passed on,
// not asked for again.
Result<Handlers::Credentials> Handlers::getUserInfoInteractive(std::string username, std::string password) {
  if (username.empty()) {
    auto r = interact("Username", false);
    if (!r.err.ok()) return {{}, r.err};
    username = std::move(r.value);
  }
  if (password.empty()) {
    auto r = interact("Password", true);
    if (!r.err.ok()) return {{}, r.err};
    password = std::move(r.value);
  }
  return {{std::move(username), std::move(password)}, {}};
}

Result<std::int64_t> Handlers::getSelectionByNumber() {
  out_ << kSelectionPrompt << "\n" << std::flush;
  return ReadNumber(deps_.inFd);
}

// Turns the number the user sees into an index. With 5 entries, 1 to 5 give 0 to 4, while 0 and 6
// are refused; with an empty list every number is. The test for values below 1 must come first: 0
// would pass the upper bound and then wrap round to a huge index.
Result<std::size_t> Handlers::pickListed(std::size_t count) {
  const auto n = getSelectionByNumber();
  if (!n.err.ok()) return {0, n.err};
  if (n.value < 1 || static_cast<std::uint64_t>(n.value) > count) {
    return {0, Error::InvalidInput(kInvalidSelection)};
  }
  return {static_cast<std::size_t>(n.value - 1), {}};
}

// --- login state ---------------------------------------------------------

void Handlers::checkAuthState(commandtree::Invocation&) {
  // Three ways on: logged in returns at once, an unauthorized answer leads to the prompts below,
  // and any other error ends the program, as a login could not succeed. It returns nothing, so a
  // caller carries on as though logged in and its own requests show whether that holds.
  const Error state = deps_.client.ServiceAuthState();
  if (state.ok()) return;
  if (!state.IsUnauthorized()) {
    // Nobody to log in to: say so before asking anything.
    failed("could not ask quellorservice who is logged in", state);
    exit(1);
    // Needed for an exit hook that returns; without it the user would be prompted although the
    // service cannot be asked.
    return;
  }
  out_ << "Missing login details, please enter them now\n";
  const Result<Credentials> c = getUserInfoInteractive("", "");
  if (!c.err.ok()) return;  // the command goes on and meets the refusal itself
  Progress progress(deps_.progressFd);
  progress.Start("Logging in as " + c.value.username);
  const auto r = deps_.client.ServiceLogin(c.value.username, c.value.password);
  progress.Stop();
  if (!r.err.ok() || r.refused()) {
    out_ << "Login failed! " << r.text << "\n";
    exit(1);
  }
}

// --- account commands ----------------------------------------------------

Error Handlers::procLogin(commandtree::Invocation& ctx) {
  std::string username = trim(ctx.Arg(0));
  std::string password = trim(ctx.Arg(1));
  // With both values on the command line this whole step is skipped and the login request itself
  // finds out whether the service answers. Here only a missing answer stops the command; being
  // unauthorized is the normal state before a login.
  if (username.empty() || password.empty()) {
    // Asking for a password the service cannot take would waste it.
    if (Error state = deps_.client.ServiceAuthState(); state.IsNoAnswer()) {
      return failed("could not log in", state);
    }
    Result<Credentials> c = getUserInfoInteractive(std::move(username), std::move(password));
    if (!c.err.ok()) return c.err;
    username = std::move(c.value.username);
    password = std::move(c.value.password);
  }
  // The lambda refers to the local strings, which is fine because accountAction calls it before
  // returning.
  return accountAction({"Login", "could not log in", "Logging in as " + username},
                       [&] { return deps_.client.ServiceLogin(username, password); });
}

Error Handlers::procLogout(commandtree::Invocation&) {
  return accountAction({"Logout", "could not log out", "Logging out"}, [&] { return deps_.client.ServiceLogout(); });
}

Error Handlers::procRefresh(commandtree::Invocation&) {
  return accountAction({"Refresh", "could not refresh the server list", "Refreshing the server list"},
                       [&] { return deps_.client.ServiceRefresh(); });
}

// Shared by login, logout and refresh, with three outcomes: no answer is reported through
// failed(), an answered failure as "Login failed!" with the service's text, and a success as
// "Login result:" with the text.
Error Handlers::accountAction(const AccountAction& action,
                              const std::function<serviceclient::ActionResult()>& request) {
  Progress progress(deps_.progressFd);
  progress.Start(action.waiting);
  const serviceclient::ActionResult r = request();
  progress.Stop();
  if (!r.answered()) return failed(action.failure, r.err);
  if (!r.err.ok() || r.refused()) {
    out_ << action.name << " failed! " << r.text << "\n";
    // The error of the request goes first; a refusal without one is wrapped, so the caller does
    // not take it for a success.
    return !r.err.ok() ? r.err : Error::Rejected(r.refusal);
  }
  out_ << action.name << " result: " << r.text << "\n";
  return {};
}

// --- connection commands -------------------------------------------------

Result<Handlers::Target> Handlers::getServerInfo(commandtree::Invocation& ctx) {
  // Options are read first, then arguments replace them, then the current choice fills what is
  // still empty. "connect --protocol l2tp Oslo" gives Oslo over l2tp, and "connect --protocol l2tp
  // Oslo scintra" gives Oslo over scintra. With any argument present the servername option is not
  // used.
  std::string server = ctx.Option("servername");
  std::string protocol = ctx.Option("protocol");
  if (ctx.HasArgs()) {
    server = ctx.Arg(0);
    if (std::string second = ctx.Arg(1); !second.empty()) protocol = std::move(second);
  }
  // Noted before the fallback below fills `protocol`, as afterwards nobody could tell a typed
  // protocol from the current one. procConnect checks only a typed one against the offer.
  const bool protocolGiven = !trim(protocol).empty();
  if (trim(server).empty()) {
    Result<ServerInfo> current = getServer();
    if (!current.err.ok()) return {{}, current.err};
    server = std::move(current.value.name);
  }
  if (trim(protocol).empty()) {
    auto current = getProtocol();
    if (!current.err.ok()) return {{}, current.err};
    protocol = std::move(current.value);
  }
  return {{trim(server), trim(protocol), protocolGiven}, {}};
}

Error Handlers::procConnect(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const Result<Target> target = getServerInfo(ctx);
  if (!target.err.ok()) return fail("Error:", target.err);
  const Target& t = target.value;
  if (t.protocolGiven) {
    if (Error err = checkProtocolOffered(t.protocol); !err.ok()) return err;
  }
  const std::string what = "could not connect to " + t.server + " over " + t.protocol;
  warnOfSshCut(false);
  std::string shown = t.server;
  InterruptNotice interrupted(deps_.progressFd, kInterrupted);
  Progress progress(deps_.progressFd);
  progress.Start("Connecting to " + shown + " over " + t.protocol);
  const auto installed = deps_.client.ServiceServerInstall(t.server, t.protocol);
  // A refused choice stops here: connecting now would bring up whatever
  // profile was written last, and a running tunnel stays as it is.
  if (installed.serverNotFound()) {
    progress.Stop();
    return noServerNamed(t.server);
  }
  if (!installed.answered() || installed.refused() || !installed.err.ok()) {
    progress.Stop();
    return failed(what, installed);
  }
  if (progress.OnTerminal()) {
    // The person watching learns which location the name they typed chose.
    if (const auto chosen = deps_.client.ServiceSettingsServer(); chosen.err.ok() && !chosen.value.Name.empty()) {
      shown = chosen.value.Name;
      progress.Phase("Connecting to " + shown + " over " + t.protocol);
    }
  }
  interrupted.Say(kInterruptedConnecting);
  // The service answers once NetworkManager holds the new profile.
  const auto connected = deps_.client.ServiceServerConnect();
  const auto took = progress.Stop();
  if (!connected.answered() || connected.refused() || !connected.err.ok()) return failed(what, connected);
  out_ << "Success! " << connected.text << "\n" << std::flush;
  progress.Tell("Connected to " + shown + " in " + Seconds(took));
  return {};
}

Error Handlers::checkProtocolOffered(const std::string& protocol) {
  const auto offered = deps_.client.ServiceProtocols();
  // Without the list the service decides, as it always has.
  if (!offered.err.ok()) return {};
  for (const std::string& p : offered.value) {
    // Letter case is ignored, so "L2TP" passes when "l2tp" is offered. The service is still sent
    // the spelling that was typed.
    if (text::EqualFold(p, protocol)) return {};
  }
  out_ << noneNamed("protocol", protocol, nearProtocols(protocol, offered.value), "quellor protocol list") << "\n";
  return Error::NotFound(kProtocolNotFound);
}

Error Handlers::noServerNamed(const std::string& name) {
  const auto list = deps_.client.ServiceServerNames();
  out_ << noneNamed("server", name, nearServers(name, list.value), "quellor server list") << "\n";
  return Error::NotFound(kServerNotFound);
}

Error Handlers::procDisconnect(commandtree::Invocation&) {
  Progress progress(deps_.progressFd);
  progress.Start("Disconnecting");
  const auto r = deps_.client.ServiceServerDisconnect();
  progress.Stop();
  if (!r.answered() || r.refused() || !r.err.ok()) return failed("could not disconnect", r);
  // Nothing to disconnect is an answer, not a failure: the text is printed without "Success!" and
  // the command still succeeds, so it can be repeated without harm.
  if (r.text == localapi::kNotConnected) {
    out_ << r.text << "\n";
    return {};
  }
  out_ << "Success! " << r.text << "\n";
  return {};
}

Error Handlers::procStatus(commandtree::Invocation& ctx) {
  // Tested first, so --watch together with --json gives a running series of objects and not a
  // single one. There is no login check here: status never prompts.
  if (ctx.Option("watch") == "true") return watchStatus(ctx.Option("json") == "true");
  const auto state = deps_.client.ServiceConnectionState();
  // The service's words say what could not be read.
  if (!state.err.ok()) return failed("", state.err);
  if (ctx.Option("json") == "true") {
    out_ << jsonform::Write(state.value) << "\n";
  } else {
    // Read once for both lines, so their times are shortened or given a date by the same day.
    const std::time_t now = deps_.now ? deps_.now() : std::time(nullptr);
    out_ << DescribeConnection(state.value, now) << "\n";
    if (std::string attempts = DescribeAttempts(state.value, now); !attempts.empty()) out_ << attempts << "\n";
    out_ << DescribeKillSwitch(state.value) << "\n";
    if (const std::string dns = DescribeDns(state.value); !dns.empty()) out_ << dns << "\n";
  }
  return {};
}

namespace {
// Ctrl-C (or a termination) ends a watch as asked: with status 0. Each
// state was flushed when it was printed.
extern "C" void endWatch(int) { ::_exit(0); }
}  // namespace

Error Handlers::watchStatus(bool json) {
  struct sigaction end{};
  // The handler ends the process with _exit, which may be called from a signal handler; std::exit
  // may not, as it runs destructors and flushes streams that the signal may have interrupted.
  end.sa_handler = endWatch;
  sigemptyset(&end.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &end, nullptr);
  // The call returns only when the watch is over, so the lambda may refer to `json` and to this
  // object.
  const Error ended = deps_.client.ServiceWatchConnection([&](const localapi::ConnectionJson& state) {
    if (json) {
      out_ << jsonform::Write(state) << "\n";
    } else {
      // Taken anew for each state, as a watch can run past midnight and times from the day before
      // then need their date.
      const std::time_t now = deps_.now ? deps_.now() : std::time(nullptr);
      out_ << DescribeConnection(state, now) << "\n";
      if (std::string attempts = DescribeAttempts(state, now); !attempts.empty()) out_ << attempts << "\n";
      out_ << DescribeKillSwitch(state) << "\n";
    }
    // _exit in the signal handler throws away what is still buffered, and a reader at the end of a
    // pipe should see each state as it comes.
    out_.flush();
  });
  // The watch ends only when the service goes away or refuses.
  return failed("", ended);
}

// --- current and default server and protocol -----------------------------

Result<Handlers::ServerInfo> Handlers::getServer() {
  const auto current = deps_.client.ServiceSettingsServer();
  // Both names must be there, or the default is taken. An error of this request is dropped on
  // purpose of the fallback: if the service is really out of reach, getDefaultServer meets that
  // and reports it.
  if (current.err.ok() && !current.value.Name.empty() && !current.value.Hostname.empty()) {
    return {{current.value.Name, current.value.Hostname}, {}};
  }
  return getDefaultServer();
}

Result<Handlers::ServerInfo> Handlers::getDefaultServer() {
  const auto settings = deps_.client.ServiceSettingsUser();
  if (!settings.err.ok()) return {{}, settings.err};
  const auto& locations = settings.value.Vpn.Locations;
  if (!locations || locations->empty()) return {{}, Error::NotFound(kNoLocations)};
  // Points into `settings`, which lives until the return; the names are copied into the result
  // there.
  const settingsapi::QuellorServer* best = &locations->front();
  for (const auto& server : *locations) {
    // The lowest Rank wins. With ranks 3, 1, 1 the second entry is chosen, because the third is
    // not smaller.
    if (server.Rank < best->Rank) best = &server;  // the first of equal ranks stays
  }
  return {{best->Name, best->Hostname}, {}};
}

Result<std::string> Handlers::getProtocol() {
  auto current = deps_.client.ServiceSettingsProtocol();
  // Falls back just as getServer does: an error or an empty value leads to the default, whose own
  // error is the one reported.
  if (current.err.ok() && !current.value.empty()) return current;
  return getDefaultProtocol();
}

Result<std::string> Handlers::getDefaultProtocol() {
  const auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return {"", offered.err};
  // The preference is the outer loop, so it decides and not the service's order: from pptp, l2tp
  // and scintra the choice is scintra. An offer with none of the five names ends in "not found".
  for (const std::string_view preferred : kProtocolPreference) {
    for (const auto& p : offered.value) {
      if (p == preferred) return {p, {}};
    }
  }
  return {"", Error::NotFound(kProtocolNotFound)};
}

// --- server selection ----------------------------------------------------

Error Handlers::procShowServer(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const Result<ServerInfo> s = getServer();
  if (!s.err.ok()) return fail("Could not show server: ", s.err);
  out_ << s.value.hostname << "   " << s.value.name << "\n";
  return {};
}

Error Handlers::procListServers(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const auto list = deps_.client.ServiceServersList();
  if (!list.err.ok()) return fail("Could not list servers: ", list.err);
  out_ << kServersHeading << "\n";
  for (const settingsapi::LocationName& location : list.value) {
    out_ << location.Hostname << " " << location.Name << "\n";
  }
  return {};
}

// Sets the default without connecting. An empty argument leads to the numbered list and a prompt,
// anything else to the look-up by name, which alone fills `near` for the suggestion.
Error Handlers::procSetServer(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const std::string text = ctx.Arg(0);  // looked up as typed
  std::vector<std::string> near;
  const auto chosen = text.empty() ? getServerByNumber() : getServerByString(text, near);
  if (!chosen.err.ok()) return fail("Could not set server: ", chosen.err, near);
  if (Error err = updateServer(chosen.value); !err.ok()) return fail("Could not set server: ", err);
  out_ << "Success: " << chosen.value << " set as new default\n";
  tellKeptUp(chosen.value);
  return {};
}

// Case-sensitive on purpose; the service's look-up
// (Settings::FindServerByString) ignores letter case.
Result<std::string> Handlers::getServerByString(const std::string& text, std::vector<std::string>& near) {
  const auto settings = deps_.client.ServiceSettingsUser();
  if (!settings.err.ok()) return {"", settings.err};
  if (!settings.value.Vpn.Locations) return {"", Error::NotFound(kServerNotFound)};
  const auto& locations = *settings.value.Vpn.Locations;
  for (const auto& server : locations) {
    // A host name must match in full, a name only in part: "York" finds "New York". The first hit
    // in the list's order wins. An empty text would be found in any name, but procSetServer sends
    // that case to the numbered list.
    if (server.Hostname == text || server.Name.find(text) != std::string::npos) {
      return {server.Name, {}};
    }
  }
  near = nearServers(text, locations);
  return {"", Error::NotFound(kServerNotFound)};
}

Result<std::vector<settingsapi::LocationName>> Handlers::listNumberedServers() {
  Result<std::vector<settingsapi::LocationName>> list = deps_.client.ServiceServersList();
  if (!list.err.ok()) return {{}, list.err};
  out_ << kServersHeading << "\n";
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    out_ << numbered(i + 1) << list.value[i].Hostname << " " << list.value[i].Name << "\n";
  }
  // The list that was printed is handed back, so the number typed is applied to exactly those rows
  // and not to a second answer that might be ordered differently.
  return list;
}

Result<std::string> Handlers::getServerByNumber() {
  const Result<std::vector<settingsapi::LocationName>> list = listNumberedServers();
  if (!list.err.ok()) return {"", list.err};
  const auto picked = pickListed(list.value.size());
  if (!picked.err.ok()) return {"", picked.err};
  return {list.value[picked.value].Name, {}};
}

Error Handlers::updateServer(const std::string& serverName) {
  // The service installs a server and a protocol together, so the current protocol, or the default
  // one, is sent along with the new server.
  const auto protocol = getProtocol();
  if (!protocol.err.ok()) return protocol.err;
  return installError(deps_.client.ServiceServerInstall(serverName, protocol.value));
}

// A connection that is up stays on what it came up with; the user learns
// when the new choice takes effect. Quiet when nothing is up or the state
// cannot be read: the choice itself was made.
void Handlers::tellKeptUp(const std::string& chosen) {
  const auto state = deps_.client.ServiceConnectionState();
  if (!state.err.ok()) return;
  const localapi::TargetJson& kept = state.value.Target;
  // `chosen` may be a server or a protocol, as both set commands call this, so it is compared with
  // both. If it equals what the connection already uses, nothing changes at the next connect and
  // nothing is said.
  if (kept.State != localapi::kStateConnected || chosen == kept.Server || chosen == kept.Protocol) return;
  const std::string& server = kept.Server.empty() ? kept.Hostname : kept.Server;
  // The kept target can be up while the connection itself is not; it is then on its way back,
  // hence the other wording.
  out_ << (state.value.State == localapi::kStateConnected ? "Connected to " : "Reconnecting to ") << server
       << " now; " << chosen << " is used from the next connect\n";
}

Error Handlers::installError(const serviceclient::ActionResult& r) {
  // A refusal is turned into an error first, as r.err alone may not show it. With no refusal r.err
  // is the outcome, ok on success.
  if (r.refused()) return Error::Rejected(r.refusal);
  return r.err;
}

// --- protocol selection --------------------------------------------------

Error Handlers::procShowProtocol(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const auto p = getProtocol();
  if (!p.err.ok()) return fail("Could not show protocol: ", p.err);
  out_ << p.value << "\n";
  return {};
}

Error Handlers::procListProtocols(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return fail("Could not list protocols: ", offered.err);
  out_ << kProtocolsHeading << "\n";
  for (const auto& p : offered.value) out_ << p << "\n";
  return {};
}

Error Handlers::procSetProtocol(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  // Trimmed, unlike the server's name, so an argument of blanks alone also leads to the numbered
  // list.
  const std::string text = trim(ctx.Arg(0));
  std::vector<std::string> near;
  const auto chosen = text.empty() ? getProtocolByNumber() : getProtocolByString(text, near);
  if (!chosen.err.ok()) return fail("Could not set protocol: ", chosen.err, near);
  if (Error err = updateProtocol(chosen.value); !err.ok()) return fail("Could not set protocol: ", err);
  out_ << "Success: " << chosen.value << " set as new default\n";
  tellKeptUp(chosen.value);
  return {};
}

Result<std::string> Handlers::getProtocolByString(const std::string& text, std::vector<std::string>& near) {
  const auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return {"", offered.err};
  for (const auto& p : offered.value) {
    // Exact, while connect ignores letter case: "L2TP" is not found here when "l2tp" is offered,
    // and goes on to the search for near names.
    if (p == text) return {p, {}};
  }
  near = nearProtocols(text, offered.value);
  return {"", Error::NotFound(kProtocolNotFound)};
}

Result<std::vector<std::string>> Handlers::listNumberedProtocols() {
  auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return {{}, offered.err};
  out_ << kProtocolsHeading << "\n";
  for (std::size_t i = 0; i < offered.value.size(); ++i) {
    out_ << numbered(i + 1) << offered.value[i] << "\n";
  }
  return offered;
}

Result<std::string> Handlers::getProtocolByNumber() {
  const auto list = listNumberedProtocols();
  if (!list.err.ok()) return {"", list.err};
  const auto picked = pickListed(list.value.size());
  if (!picked.err.ok()) return {"", picked.err};
  return {list.value[picked.value], {}};
}

Error Handlers::updateProtocol(const std::string& protocol) {
  // The counterpart of updateServer: the new protocol is installed together with the current or
  // default server.
  const Result<ServerInfo> server = getServer();
  if (!server.err.ok()) return server.err;
  return installError(deps_.client.ServiceServerInstall(server.value.name, protocol));
}

// --- kill switch -----------------------------------------------------------

Error Handlers::procShowKillSwitch(commandtree::Invocation& ctx) {
  // The group's own action also runs for a word that is no sub-command.
  if (ctx.HasArgs()) {
    return fail("Error:", Error::InvalidInput("unknown kill switch setting \"" + ctx.Arg(0) + "\"; use on or off"));
  }
  const auto state = deps_.client.ServiceKillSwitch();
  if (!state.err.ok()) return failed("could not read the kill switch setting", state.err);
  out_ << killSwitchLine(state.value.On) << "\n" << lanLine(state.value.Lan == localapi::kLanAllow) << "\n";
  return {};
}

Error Handlers::procShowKillSwitchLan(commandtree::Invocation& ctx) {
  if (ctx.HasArgs()) {
    return fail("Error:", Error::InvalidInput("unknown LAN access \"" + ctx.Arg(0) + "\"; use allow or block"));
  }
  const auto state = deps_.client.ServiceKillSwitchLan();
  if (!state.err.ok()) return failed("could not read the LAN access setting", state.err);
  out_ << lanLine(state.value.Lan == localapi::kLanAllow) << "\n";
  return {};
}

Error Handlers::procKillSwitchLanAllow(commandtree::Invocation&) { return setKillSwitchLan(true); }
Error Handlers::procKillSwitchLanBlock(commandtree::Invocation&) { return setKillSwitchLan(false); }

Error Handlers::setKillSwitchLan(bool allow) {
  return settingChanged(deps_.client.ServiceSetKillSwitchLan(allow),
                        allow ? "could not allow LAN access" : "could not block LAN access", lanLine(allow));
}

// The request has already been made while the arguments were put together; this only reports it.
// `line` describes the setting that was asked for and is printed only on success, without reading
// it back from the service.
Error Handlers::settingChanged(const serviceclient::ActionResult& r, std::string_view what, const std::string& line) {
  if (!r.answered() || r.refused() || !r.err.ok()) return failed(what, r);
  out_ << line << "\n";
  return {};
}

void Handlers::warnOfSshCut(bool turningOn) {
  // The local checks come first, so a session that is not over SSH, or comes from outside the LAN,
  // costs no extra request.
  if (deps_.sshConnection.empty()) return;
  const Result<std::vector<hostnet::Prefix>> attached = hostnet::AttachedSubnets();
  const std::string warning = SshCutWarning(deps_.sshConnection, hostnet::Lan(attached.value));
  if (warning.empty()) return;
  // Said only when the service confirms the LAN would be blocked; a
  // service that cannot tell says so through the command itself.
  const auto state = deps_.client.ServiceKillSwitch();
  // `turningOn` stands in for the setting about to be made: before "killswitch on" the service
  // still says off, yet the warning is due. Connect passes false and relies on the stored setting
  // alone.
  if (!state.err.ok() || state.value.Lan == localapi::kLanAllow || !(turningOn || state.value.On)) return;
  out_ << warning << "\n";
}

Error Handlers::procKillSwitchOn(commandtree::Invocation&) {
  // Has to come before the change, since afterwards the session may no longer carry the text.
  warnOfSshCut(true);
  return setKillSwitch(true);
}
Error Handlers::procKillSwitchOff(commandtree::Invocation&) { return setKillSwitch(false); }

Error Handlers::setKillSwitch(bool on) {
  return settingChanged(deps_.client.ServiceSetKillSwitch(on),
                        on ? "could not turn the kill switch on" : "could not turn the kill switch off",
                        killSwitchLine(on));
}

// --- auto-connect ----------------------------------------------------------

namespace {
std::string autoConnectLine(bool on) { return std::string("Auto-connect: ") + (on ? "on" : "off"); }
}  // namespace

Error Handlers::procShowAutoConnect(commandtree::Invocation& ctx) {
  if (ctx.HasArgs()) {
    return fail("Error:", Error::InvalidInput("unknown auto-connect setting \"" + ctx.Arg(0) + "\"; use on or off"));
  }
  const auto state = deps_.client.ServiceAutoConnect();
  if (!state.err.ok()) return failed("could not read the auto-connect setting", state.err);
  out_ << autoConnectLine(state.value.On) << "\n";
  return {};
}

Error Handlers::procAutoConnectOn(commandtree::Invocation&) { return setAutoConnect(true); }
Error Handlers::procAutoConnectOff(commandtree::Invocation&) { return setAutoConnect(false); }

Error Handlers::setAutoConnect(bool on) {
  return settingChanged(deps_.client.ServiceSetAutoConnect(on),
                        on ? "could not turn auto-connect on" : "could not turn auto-connect off", autoConnectLine(on));
}

}  // namespace quellor::commands
