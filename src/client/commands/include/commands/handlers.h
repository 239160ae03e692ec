// The actions of all of quellor's commands in one object, which the
// command tree (cli/tree.h) binds each command to and takes the listers of
// completion candidates from. Each group lives in its own room: account
// (login, logout, refresh), connection (connect, disconnect, status),
// round trips (server list --latency, the fastest server, the dead-server
// warning), the problem report,
// selection (server and protocol: show, list, set), settings (kill switch,
// LAN access, auto-connect), split tunnelling and completion, over one console (the
// dependencies, printing, prompts, ending the process). Each action prints
// its own messages and returns the error that decides the exit status.
// Three ways end the process from inside: a failed automatic login before
// connect and the server and protocol commands (status 1), a caller the
// service refuses or a listener that is not the service (status 1, after
// one line), and a hang-up, interrupt, quit or termination signal at the
// hidden password prompt (status 255).
//
// What they depend on is replaceable (Deps, commands/console.h); Deps{}
// holds the production values.
#pragma once

#include "commands/account.h"
#include "commands/completion.h"
#include "commands/connection.h"
#include "commands/console.h"
#include "commands/latency.h"
#include "commands/report.h"
#include "commands/selection.h"
#include "commands/settings.h"
#include "commands/split.h"
#include "commands/statustext.h"

namespace quellor::commands {

namespace detail {
// Makes the console before the groups that keep a reference to it.
struct ConsoleHolder {
  explicit ConsoleHolder(Deps deps) : console(std::move(deps)) {}
  Console console;
};
}  // namespace detail

class Handlers : private detail::ConsoleHolder,
                 public AccountCommands,
                 public LatencyCommands,
                 public SelectionCommands,
                 public SettingsCommands,
                 public SplitCommands,
                 public ConnectionCommands,
                 public ReportCommands,
                 public CompletionCandidates {
 public:
  explicit Handlers(Deps deps)
      : ConsoleHolder(std::move(deps)),
        AccountCommands(console),
        LatencyCommands(console, *this),
        SelectionCommands(console, *this, *this),
        SettingsCommands(console),
        SplitCommands(console),
        ConnectionCommands(console, *this, *this, *this, *this),
        ReportCommands(console),
        CompletionCandidates(console) {}
  // The groups and the client's refusal hooks point into this object.
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;
};

}  // namespace quellor::commands
