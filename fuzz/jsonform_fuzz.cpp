// The JSON reader on the service's whole record (properties with the
// account settings inside), and the writer behind it: whatever the reader
// keeps must write out as text that reads back without a problem into the
// same record, in both layouts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "jsonform/jsonform.h"
#include "service/properties.h"

namespace {

using quellor::service::properties::ServiceProperties;
namespace jsonform = quellor::jsonform;

void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ServiceProperties props;
  (void)jsonform::Read(text, props);

  for (const auto layout : {jsonform::Layout::Compact, jsonform::Layout::Indented}) {
    const std::string written = jsonform::Write(props, layout);
    ServiceProperties again;
    const quellor::Error err = jsonform::Read(written, again);
    if (!err.ok()) Fail(("written text does not read back: " + err.message()).c_str(), written, "");
    const std::string rewritten = jsonform::Write(again, layout);
    if (rewritten != written) Fail("write/read/write changed the text", written, rewritten);
  }
  return 0;
}
