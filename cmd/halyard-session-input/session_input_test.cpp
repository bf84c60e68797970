// The tool as a person runs it: its payloads opened by the real helper.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "util/testing/built_program.h"
#include "util/testing/shell.h"
#include "util/testing/fs.h"

namespace halyard {
namespace {

const std::string kTool = HALYARD_SESSION_INPUT_BINARY;
const std::string kHelper = HALYARD_SESSION_BINARY;

class SessionInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key as the server keeps it (hex, 0600) and as the helper takes
    // it on a descriptor (32 raw bytes).
    std::string raw;
    for (int i = 0; i < 32; i++) raw.push_back(static_cast<char>(i * 7 + 3));
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : raw) text += {hex[c >> 4], hex[c & 15]};
    std::ofstream(key()) << text;
    ::chmod(key().c_str(), 0600);
    std::ofstream(rawKey()) << raw;
  }
  std::string key() const { return dir_.path() + "/session-payload.key"; }
  std::string rawKey() const { return dir_.path() + "/raw.key"; }
  util::testing::ShellResult tool(const std::string& args) {
    return util::testing::RunShell("cd " + dir_.path() + " && " + kTool + " -key-file " + key() + " " + args);
  }
  util::testing::TempDir dir_;
};

TEST_F(SessionInput, TheHelperOpensWhatItPrints) {
  auto r = util::testing::RunShell(kTool + " -key-file " + key() + " -i hello FOO=BAR=BAZ | " + kHelper + " -d " +
                                   dir_.path() + " -a 127.0.0.1:0 -key-fd 4 4<" + rawKey() +
                                   " -- /bin/sh -c 'echo \"foo=$FOO\"; cat; echo' 2>/dev/null");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(" foo=BAR=BAZ\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" hello\n"), std::string::npos) << r.output;
}

TEST_F(SessionInput, PayloadsForEachFormOfArgument) {
  struct Case {
    std::string args;
    std::string shape;  // the line with every sealed value as S
  } cases[] = {
      {"", R"({"Environment":[],"Stdin":""})"},
      {"-i 'some stdin' FOO=BAR BAZ", R"({"Environment":[{"name":"FOO","value":S},{"name":"BAZ","value":S}],"Stdin":"some stdin"})"},
      {"=x", R"({"Environment":[{"name":"","value":S}],"Stdin":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = tool(c.args);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string shape = std::regex_replace(r.output, std::regex("\"[A-Za-z0-9+/=]{56,}\""), "S");
    if (!c.shape.empty()) {
      EXPECT_EQ(shape, c.shape + "\n");
    }
  }
  // Piped input is kept whole, its line break too.
  auto piped = util::testing::RunShell("printf 'two\\nlines\\n' | " + kTool + " -key-file " + key() + " -i -");
  EXPECT_NE(piped.output.find(R"("Stdin":"two\nlines\n"})"), std::string::npos) << piped.output;
  // An argument without "=" seals the empty text: nonce and tag alone.
  std::smatch m;
  const std::string baz = tool("BAZ").output;
  ASSERT_TRUE(std::regex_search(baz, m, std::regex("\"value\":\"([^\"]*)\"")));
  EXPECT_EQ(m[1].str().size(), 56u);
  // A fresh nonce every time.
  EXPECT_NE(tool("BAZ").output, tool("BAZ").output);
}

TEST_F(SessionInput, RefusesAnOpenKeyAndBadOptions) {
  ::chmod(key().c_str(), 0644);
  auto open = tool("FOO=secret-value 2>&1");
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.output.find("mode must be 0600"), std::string::npos) << open.output;
  EXPECT_EQ(open.output.find("secret-value"), std::string::npos);
  auto help = util::testing::RunShell(kTool + " -h 2>&1");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find(" - generate input for halyard-session\n\n"), std::string::npos) << help.output;
  EXPECT_EQ(util::testing::RunShell(kTool + " -nosuch 2>&1").status, 2);
  EXPECT_EQ(util::testing::RunShell(kTool + " -key-file " + dir_.path() + "/missing 2>&1").status, 1);
}

}  // namespace
}  // namespace halyard
