#include "commands/prompt.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace quellor::commands {
namespace {

// A pipe already holding `text`, closed for writing: its read end.
int pipeWith(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(ReadNumberTest, ReadsOneSignedNumberAfterBlankLines) {
  struct Case {
    std::string input;
    std::int64_t value;
    std::string err;
  };
  const Case cases[] = {
      {"3\n", 3, ""},
      {"\n\n  \t 12\n", 12, ""},
      {"-1\n", -1, ""},
      {"+4\n", 4, ""},
      {"0\n", 0, ""},
      {"7 and more", 7, ""},
      {"-9223372036854775808\n", INT64_MIN, ""},
      {"9223372036854775808\n", 0, "the number is too large"},
      {"", 0, "no number was entered"},
      {"\n\n", 0, "no number was entered"},
      {"-", 0, "no number was entered"},
      {"abc\n", 0, "the answer is not a number"},
      {"- 3\n", 0, "the answer is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const int fd = pipeWith(c.input);
    const auto r = ReadNumber(fd);
    ::close(fd);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(ReadNumberTest, DropsTheRestOfItsLineAndNothingAfterIt) {
  // Whatever follows on the answer's line must not stay queued for the
  // shell; the next line must stay untouched.
  struct Case {
    std::string input;
    std::string left;
  };
  const Case cases[] = {
      {"3\nnext\n", "next\n"},
      {"3 rm -rf x\nnext\n", "next\n"},
      {"abc\nnext\n", "next\n"},
      {"\n\n12\r\nnext", "next"},
      {"7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const int fd = pipeWith(c.input);
    (void)ReadNumber(fd);
    std::string left;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) left.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(left, c.left);
  }
}

TEST(ReadLineTest, LineWithoutItsEndAndEndOfInputIsAnError) {
  int fd = pipeWith("  bob \nrest");
  EXPECT_EQ(ReadLine(fd).value, "  bob ");
  const auto partial = ReadLine(fd);  // no line end before the input ends
  EXPECT_FALSE(partial.err.ok());
  ::close(fd);
}

TEST(ReadHiddenLineTest, FailsWhenInputIsNoTerminal) {
  const int fd = pipeWith("secret\n");
  std::ostringstream out;
  EXPECT_FALSE(ReadHiddenLine(fd, out).err.ok());
  ::close(fd);
}

// The password is typed only once echo is off; nothing of it comes back
// through the terminal, echo is on again afterwards, and the unechoed
// Enter is replaced by a line end on the output.
TEST(ReadHiddenLineTest, EchoIsOffWhileTypingAndOnAfterwards) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);

  // Types only once echo is off. Should it never go off, the typist ends
  // the reader's wait by hanging up the terminal instead, and the test
  // fails saying so.
  bool sawEchoOff = false;
  std::thread typist([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!sawEchoOff && std::chrono::steady_clock::now() < deadline) {
      termios t;
      ::tcgetattr(slave, &t);
      sawEchoOff = !(t.c_lflag & ECHO);
      if (!sawEchoOff) ::usleep(2000);
    }
    if (!sawEchoOff) {
      ::close(master);
      master = -1;
      return;
    }
    const std::string typed = "s3cr3t pw\r";  // Enter sends a carriage return
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  });
  std::ostringstream out;
  const auto r = ReadHiddenLine(slave, out);
  typist.join();

  if (!sawEchoOff) {
    ::close(slave);
    FAIL() << "echo was still on a minute after the prompt began reading";
  }
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.value, "s3cr3t pw");
  EXPECT_EQ(out.str(), "\n");
  termios after;
  ::tcgetattr(slave, &after);
  EXPECT_TRUE(after.c_lflag & ECHO);

  // Whatever the terminal echoed is waiting on the master side.
  std::string echoed;
  char buf[256];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) echoed.append(buf, size_t(n));
  EXPECT_EQ(echoed.find("s3cr3t"), std::string::npos) << echoed;
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace quellor::commands
