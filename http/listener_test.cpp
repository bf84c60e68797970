#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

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
    auto first = ListenUnix(path.string());
    ASSERT_TRUE(first) << first.error().Message();
  }
  // The socket file outlives its listener, as after a crash.
  ASSERT_TRUE(fs::is_socket(path));
  auto again = ListenUnix(path.string());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Address(), path.string());
  EXPECT_EQ((*again)->SocketPath(), path.string());
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(tmp.path()) / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ListenUnixTest, NeverRemovesAFileThatIsNotASocket) {
  util::testing::TempDir tmp;
  const fs::path path = fs::path(tmp.path()) / "halyard.db";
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
  EXPECT_NE(bound, "127.0.0.1:0");
  EXPECT_FALSE((*any)->IsUnix());
  EXPECT_EQ((*any)->SocketPath(), "");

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
