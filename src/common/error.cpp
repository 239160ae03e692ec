/*
 * Turns an errno value into an Error; in the C locale, ENOENT with the context "open a" gives a
 * not-found error reading "open a: no such file or directory".
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace quellor {

Error ErrnoError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  // Marks where the system's text begins, so the context keeps its capitals.
  const size_t start = message.size();
  message += std::strerror(err);
  if (message.size() > start && message[start] >= 'A' && message[start] <= 'Z') {
    message[start] = static_cast<char>(message[start] - 'A' + 'a');
  }
  return err == ENOENT ? Error::NotFound(std::move(message)) : Error::IOError(std::move(message));
}

}  // namespace quellor
