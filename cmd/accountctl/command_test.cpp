/*
 * Exercises the shared helpers against a real temporary directory, in-memory input and a loopback
 * socket. The file tests build on a fixture whose victim file shows whether CreatePrivateFile
 * touched something it should refuse. The prompt test drives waitForConfirmation through
 * textReader, and the listener test covers the probe on which the server-down check rests.
 */
#include "cmd/accountctl/command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <fstream>

#include "util/listen_probe.h"

namespace halyard::accountctl {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "accountctl-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, so dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    victim_ = dir_ / "victim";
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test starts.
    std::ofstream(victim_) << "precious";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  fs::path victim_;
};

TEST_F(PrivateFileTest, RefusesLinksAndSpecialFilesAndLeavesTheirTargetsAlone) {
  const fs::path name = dir_ / "users.csv";
  struct Case {
    std::string what;
    // Returns void because the ASSERT in the fifo case can only leave a function without a result.
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim_, name); }},
      {"dangling link", [&] { fs::create_symlink(dir_ / "nowhere", name); }},
      {"hard link", [&] { fs::create_hard_link(victim_, name); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directory(name); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one name, so the previous plant has to go first. For a symbolic link this
    // removes the link and not its target, which keeps victim_ for the next round.
    fs::remove_all(name);
    c.plant();
    auto f = CreatePrivateFile(name.string());
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), ErrNotRegularFile));
    EXPECT_EQ(f.error().Message(), "refusing to write " + name.string() + ": not a regular file");
    EXPECT_EQ(read(victim_), "precious");
    // Following the dangling link with O_CREAT would have created this file.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

TEST_F(PrivateFileTest, CreatesOrEmptiesAFileOnlyItsOwnerReads) {
  const fs::path fresh = dir_ / "groups.csv";
  ::chmod(victim_.c_str(), 0644);
  // Covers an absent file and an existing one with mode 0644 and eight bytes. Without the
  // truncation the four new bytes would leave "a,b\nious" in victim_.
  for (const fs::path& p : {fresh, victim_}) {
    SCOPED_TRACE(p.string());
    auto f = CreatePrivateFile(p.string());
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write("a,b\n"));
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(read(p), "a,b\n");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(PrivateFileTest, OpensTheAlignmentLogPrivatelyUnderItsTimeStampedName) {
  const fs::path before = fs::current_path();
  // openAlignLog uses a relative name, so the test moves into its own directory. It moves back
  // before the first assertion, since a failing ASSERT would otherwise leave the process in a
  // directory that TearDown deletes.
  fs::current_path(dir_);
  std::string name;
  auto log = openAlignLog(&name);
  fs::current_path(before);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_TRUE(std::regex_match(name, std::regex("align-ldap-groups\\.20[0-9]{12}\\.log"))) << name;
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A reader over fixed text, a byte or more per read as asked.
class textReader final : public io::Reader {
 public:
  explicit textReader(std::string text) : text_(std::move(text)) {}
  io::IOResult Read(std::span<char> buf) override {
    if (at_ == text_.size()) return {0, io::ErrEOF};
    // readAnswerLine passes a one-byte buffer, so "yes\n" is handed out in four reads and at_ ends
    // at 4; the next read reports the end.
    size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

TEST(ConfirmationTest, TakesAnAnswerThatStartsWithY) {
  struct Case {
    std::string input;
    bool confirmed;
    bool fails;
  } cases[] = {
      {"Y\n", true, false}, {"yes\nno\n", true, false}, {"n\n", false, false}, {"\n", false, false},
      {" y\n", false, false}, {"y", false, true}, {"", false, true},
  };
  auto lgr = zqlog::DefaultLogger();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    textReader in(c.input);
    auto answer = waitForConfirmation(in, *lgr, "Proceed?");
    // "y" without a line feed must fail although it begins like a yes: an answer counts only once
    // its line is complete.
    ASSERT_EQ(!answer, c.fails);
    if (answer) {
      EXPECT_EQ(*answer, c.confirmed);
    } else {
      EXPECT_EQ(answer.error().Message(), "Error: EOF");
    }
  }
}

TEST(ListenProbeTest, FailsOnAnAddressAListenerHolds) {
  // Port 0 lets the system pick a free port, which getsockname then reveals for the second probe.
  auto first = util::ProbeListen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Message();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname((*first)->get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto second = util::ProbeListen(address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + address + ": bind: Address already in use");
  // Dropping the closer frees the address, just as Authorize does with its blockers before the
  // database opens.
  first->reset();
  EXPECT_TRUE(util::ProbeListen(address));
}

}  // namespace
}  // namespace halyard::accountctl
