/*
 * Runs ListenUnix and ListenTCP against the real file system and network stack, and checks both
 * the returned Listener and what is on disk. The Unix tests each work in their own temporary
 * folder, and the TCP test starts from port 0 so that the system picks a free port. Access by
 * other accounts is tried from a child process that has dropped to that user. That takes root, so
 * the test is skipped without it.
 */
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "http/server.h"
#include "util/testing/fs.h"

namespace halyard::http {
namespace {

namespace fs = std::filesystem;

TEST(ListenUnixTest, ReplacesAStaleSocketAndMakesPrivateParents) {
  util::testing::TempDir tmp;
  const fs::path path = fs::path(tmp.path()) / "a" / "b" / "s.sock";
  {
    // The inner scope destroys this listener before the second one starts.
    auto first = ListenUnix(path.string());
    ASSERT_TRUE(first) << first.error().Message();
  }
  // The socket file outlives its listener, as after a crash.
  ASSERT_TRUE(fs::is_socket(path));
  // The parents exist by now, so this start also covers mkdir meeting EEXIST.
  auto again = ListenUnix(path.string());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Address(), path.string());
  EXPECT_EQ((*again)->SocketPath(), path.string());
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(tmp.path()) / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// "" when user connects to the socket at path, else why not.
std::string connectsAs(const std::string& user, const fs::path& path) {
  // The switch of user happens in the child, so the test process stays root for the next account
  // and case.
  return util::testing::RunInChild([&]() -> std::string {
    // A failed switch is returned as text, so it isn't taken for a connection.
    if (std::string dropped = util::testing::DropToUser(user); !dropped.empty()) return dropped;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // No one accepts in these tests: the kernel completes a Unix connect once it is queued on a
    // listening socket.
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return rc == 0 ? "" : std::strerror(err);
  });
}

// The folder an operator makes for the front proxy decides who reaches the
// socket, at every start: its group may connect, other accounts may not,
// and a folder any account may enter opens it to no one more.
TEST(ListenUnixTest, TheSocketsFolderDecidesWhoConnects) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away and to connect as other accounts";
  const group* proxyGroup = ::getgrnam("www-data");
  ASSERT_NE(proxyGroup, nullptr);
  const gid_t proxy = proxyGroup->gr_gid;
  // Other accounts must be able to pass through the temporary folder, or the refusal would come
  // from it and not from the folder under test.
  util::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  // EACCES can come from either level. In a 0750 folder nobody is stopped at the folder itself; in
  // a 0755 one it reaches the socket, whose own mode has to refuse it.
  const std::string denied = std::strerror(EACCES);
  const struct {
    std::string name;
    gid_t group;
    mode_t mode;
    std::string wwwData, nobody;  // "" when the account connects
  } cases[] = {
      {"set-group-ID folder of the proxy's group", proxy, 02750, "", denied},
      {"the proxy's group without set-group-ID", proxy, 0750, "", denied},
      {"a folder others may enter, of the proxy's group", proxy, 0755, "", denied},
      {"a folder others may enter, of root's group", 0, 0755, denied, denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::path(tmp.path()) / std::to_string(&c - cases);
    // The umask may cut mkdir's mode, so chmod sets the exact one, set-group-ID included, after
    // the group is in place.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const fs::path path = dir / "halyard.sock";
    // The first start, and a restart over the socket it left.
    for (int start = 0; start < 2; ++start) {
      // Lives until the end of the pass, so it is listening while both accounts try. Its
      // destructor then leaves the socket file for the second start.
      auto l = ListenUnix(path.string());
      ASSERT_TRUE(l) << l.error().Message();
      struct stat st{};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, kUnixSocketMode) << start;
      EXPECT_EQ(st.st_gid, c.group) << start;
      EXPECT_EQ(connectsAs("www-data", path), c.wwwData) << start;
      EXPECT_EQ(connectsAs("nobody", path), c.nobody) << start;
    }
  }
}

TEST(ListenUnixTest, NeverRemovesAFileThatIsNotASocket) {
  util::testing::TempDir tmp;
  const fs::path path = fs::path(tmp.path()) / "halyard.db";
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before ListenUnix looks.
  std::ofstream(path) << "precious";
  auto l = ListenUnix(path.string());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "listen unix " + path.string() + ": the file there is not a socket");
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
}

TEST(ListenTCPTest, NamesTheBoundAddressAndRefusesBadOnes) {
  auto any = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(any) << any.error().Message();
  const std::string bound = (*any)->Address();
  EXPECT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  // The address must carry the port the kernel chose, not the 0 that was asked for.
  EXPECT_NE(bound, "127.0.0.1:0");
  EXPECT_FALSE((*any)->IsUnix());
  EXPECT_EQ((*any)->SocketPath(), "");

  // The first listener still holds the port, and SO_REUSEADDR doesn't let a second socket bind
  // over a listening one.
  auto taken = ListenTCP(bound);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "listen tcp " + bound + ": bind: address already in use");
  auto noPort = ListenTCP("127.0.0.1");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Message(), "listen tcp 127.0.0.1: missing port in address");
  // A port alone listens on every interface.
  auto every = ListenTCP(":0");
  ASSERT_TRUE(every) << every.error().Message();
}

}  // namespace
}  // namespace halyard::http
