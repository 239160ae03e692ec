// What every source of system events shares: the loop it is a source of
// and the sink where it tells what it saw, as supervisor events.
#pragma once

#include <functional>

#include "eventloop/loop.h"
#include "supervisor/machine.h"

namespace quellor::sysevents {

using eventloop::Source;
using supervisor::Clock;
using supervisor::TimePoint;

using Sink = std::function<void(const supervisor::Event& event)>;

}  // namespace quellor::sysevents
