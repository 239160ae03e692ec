// What a command's action receives from the command tree: the positional
// arguments after the command's options, and the command's option values
// (command line, else the option's environment variable, else empty).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quellor::commandtree {

class Invocation {
 public:
  virtual ~Invocation() = default;
  virtual bool HasArgs() const = 0;
  // The argument at `index`; empty beyond the end.
  virtual std::string Arg(std::size_t index) const = 0;
  virtual std::string Option(std::string_view name) const = 0;
};

// A command's action. It prints its own messages; the error it returns
// only decides the exit status.
using Action = std::function<Error(Invocation&)>;

}  // namespace quellor::commandtree
