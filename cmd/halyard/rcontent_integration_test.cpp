// Content the real server's creators share out by mode: a Python item that
// no creator claims (marked container content while containers are off) is
// refused as unsupported instead of being run as R.
#include <sys/wait.h>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

class RContent : public ResolvedServer {};

TEST_F(RContent, APythonItemNoCreatorClaimsIsUnsupportedContentAndTheServerStaysUp) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string app = "\n\n" + kAsgiLifespan + R"(    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"python ran"})
)";
  const auto d = s->Deploy(R"({"name":"boxed","access_type":"logged_in"})", AsgiBundle(root_, "boxed", app));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last;
  const std::string content = s->base + "/content/" + d.guid + "/";
  ASSERT_TRUE(capture("curl -s -i -b " + s->viewerJar + " " + content).starts_with("HTTP/1.1 200 OK\r\n"))
      << p.Output();

  // Marked as container content by another process; the server sees the
  // write through its cache generations.
  const std::string db = capture("find " + (root_ / "data").string() + " -name '*.db' -path '*db*' | head -1");
  ASSERT_FALSE(db.empty());
  ASSERT_EQ(capture("sqlite3 '" + db.substr(0, db.find('\n')) +
                    "' \"UPDATE apps SET is_container = 1 WHERE name = 'boxed'; SELECT changes();\""),
            "1\n");
  std::string reply;
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(100ms);
    reply = capture("curl -s -i -b " + s->viewerJar + " " + content + "again");
    if (!reply.starts_with("HTTP/1.1 200 ")) break;
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 ")) << reply;
  EXPECT_NE(reply.find("Unsupported Content"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("python ran"), std::string::npos) << reply;
  int status = 0;
  EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server ended\n" << p.Output();
}

}  // namespace
}  // namespace hyit
