// Reading the user's answers from a file descriptor. Reads go one byte at a
// time so that nothing beyond the answer asked for is taken from the input.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/error.h"

namespace quellor::commands {

// One line without its line end. End of input before a line end is an error.
Result<std::string> ReadLine(int fd);

// Whether `fd` is a terminal.
bool IsTerminal(int fd);

// One line typed with terminal echo switched off; a final carriage return
// is dropped. Echo is switched back on before returning, and a line end is
// then written to `out` since the typed Enter was not echoed. While it
// waits, a hang-up, interrupt, quit or termination signal switches echo
// back on, ends the prompt's line on standard output and ends the process
// with status 255. Fails when `fd` is not a
// terminal.
Result<std::string> ReadHiddenLine(int fd, std::ostream& out);

// One signed whole number in decimal; white space and line ends before it
// are skipped. Fails at end of input or when the input does not begin with
// a number. The rest of the line the number stands on is read and dropped.
Result<std::int64_t> ReadNumber(int fd);

}  // namespace quellor::commands
