#include "networkmanager/reservedports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quellor::networkmanager::ReserveLocalPort;
using quellor::networkmanager::WithReservedPort;

namespace {

TEST(ReservedPorts, AddsThePortOnceAndKeepsEveryOtherEntry) {
  struct Case {
    const char* list;
    const char* want;
  };
  const Case cases[] = {
      {"", "44194"},
      {"\n", "44194"},
      {"8080\n", "8080,44194"},
      {"48270-48279\n", "48270-48279,44194"},
      {"44194\n", "44194"},
      {"1,44000-44999\n", "1,44000-44999"},
      {"44194-44194", "44194-44194"},
      {"44193,44195", "44193,44195,44194"},
      {"44190-44193,44195-44199", "44190-44193,44195-44199,44194"},
      // Entries not understood are kept, never taken to cover the port.
      {"x,4419", "x,4419,44194"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithReservedPort(c.list, 44194), c.want) << "list " << c.list;
  }
}

TEST(ReservedPorts, ReserveWritesTheMergedListAndFailsOnAMissingFile) {
  const quellor::testsupport::TempDir temp("reservedports_test");
  const fs::path dir = temp.path();
  const std::string path = (dir / "ip_local_reserved_ports").string();
  const auto content = [&] {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  std::ofstream(path) << "48270-48279\n";
  EXPECT_TRUE(ReserveLocalPort(44194, path).ok());
  EXPECT_EQ(content(), "48270-48279,44194\n");
  EXPECT_TRUE(ReserveLocalPort(44194, path).ok());
  EXPECT_EQ(content(), "48270-48279,44194\n");

  const quellor::Error missing = ReserveLocalPort(44194, (dir / "absent").string());
  EXPECT_TRUE(missing.IsNotFound()) << missing.message();
  EXPECT_NE(missing.message().find("cannot reserve port 44194"), std::string::npos) << missing.message();
}

}  // namespace
