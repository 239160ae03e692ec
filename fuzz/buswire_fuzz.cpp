// The bus wire reader on any bytes, as the broker could relay them from any
// client: a message is sized from its head, taken apart and its body read
// without reading past what was given, and what Parse accepts has exactly
// the length its head gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sysevents/buswire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellor::sysevents::buswire;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto length = MessageLength(bytes);
  const auto message = Parse(bytes);
  if (message) {
    if (!length || *length != size) std::abort();
    (void)ReadBody(*message);
  }
  return 0;
}
