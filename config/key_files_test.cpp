/*
 * Exercises the key loaders against real files in a temporary directory, checking modes, contents
 * and error texts. The fixture gives the resolver a logger that writes to memory, so a test can
 * also tell which source a key was reported to come from. Keys are compared by fingerprint, since
 * a load builds a new object and pointers would differ. Several tests also check that a file does
 * not exist afterwards, because creating one in the wrong place would hide a configuration
 * mistake.
 */
#include "config/key_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "keysmith/crypt/key.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::config {
namespace {

using util::testing::ScopedEnv;

namespace fs = std::filesystem;
using zqlog::testing::MemoryWriter;
using zqlog::testing::NewTestLogger;

class KeyFileTest : public ::testing::Test {
 protected:
  // out_ is built by its member initializer before SetUp runs, so the logger and the tests share
  // one writer.
  void SetUp() override { resolver_ = NewDefaultEncryptionKeyResolver(NewTestLogger(out_)); }

  // A key file holding key's text with mode.
  std::string writeKey(const std::string& name, const keysmith::crypt::Key& key, fs::perms mode) {
    // The mode is set after the text is written, since a mode such as 0400 would keep an ordinary
    // owner from writing it.
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << key.HexString();
    fs::permissions(path, mode);
    return path;
  }
  std::string messages() const {
    std::string all;
    std::istringstream in(out_->Text());
    for (std::string line; std::getline(in, line);) {
      // Keeps what follows "msg=" up to the end of the line, quotes included, which is why the
      // expected strings contain quotes. It drops time and level, which the tests do not compare.
      // Each captured line must have a msg field.
      size_t msg = line.find("msg=");
      all += line.substr(msg + 4) + "\n";
    }
    return all;
  }

  // Must stay declared before dir_, whose initializer reads it: members are initialised in the
  // order of their declaration.
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<EncryptionKeyResolver> resolver_;
};

constexpr fs::perms k0600 = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(KeyFileTest, TheDefaultFileIsCreatedOnceAndReadAfterwards) {
  const std::string def = (dir_ / "secret.key").string();
  auto created = resolver_->LoadRequiredKey("", "", def);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  ASSERT_NE(*created, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(def.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(def);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file must hold exactly the text of the returned key, or the next start would load a
  // different one.
  EXPECT_EQ(text, (*created)->HexString());
  EXPECT_EQ(text.size(), 1024u);
  // The messages are the same whether the default file was read or has just been created, so the
  // first start logs these two lines as well.
  EXPECT_EQ(messages(), "\"Loading primary encryption key from default location: " + def +
                            "\"\n\"Loaded current encryption key from default keyfile: " + def + "\"\n");

  auto again = resolver_->LoadRequiredKey("", "", def);
  ASSERT_TRUE(again.has_value());
  // A second call that made a new key instead of reading the file would give another fingerprint.
  EXPECT_EQ((*again)->Fingerprint(), (*created)->Fingerprint());
}

TEST_F(KeyFileTest, KeyFilesMustHaveModeSixHundredExactly) {
  auto key = keysmith::crypt::NewKey();
  // The modes are 0640, 0400 and 0604. The middle one is stricter than 0600 and must fail too,
  // which shows that the rule is equality and not an upper limit.
  for (fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                         fs::perms::owner_read, k0600 | fs::perms::others_read}) {
    const std::string path = writeKey("k", *key, mode);
    auto r = loadKeyFromFile(path, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Encryption key file mode must be 0600: " + path);
  }
  const std::string good = writeKey("k", *key, k0600);
  auto r = loadKeyFromFile(good, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The same key loads once the mode is 0600, so the failures above came from the mode alone.
  EXPECT_EQ((*r)->Fingerprint(), key->Fingerprint());
}

TEST_F(KeyFileTest, TheSessionPayloadKeyIsMadeOnceWithModeSixHundred) {
  const std::string path = (dir_ / "session-payload.key").string();
  auto made = loadSessionPayloadKey(path);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.size(), 64u);
  // The first call returned the bytes it had generated and this one decodes the file, so equality
  // shows that both branches agree.
  EXPECT_EQ(loadSessionPayloadKey(path).value(), *made);

  // The content is still the valid key made above, so only the added group bit, mode 0640, can
  // cause the refusal.
  fs::permissions(path, k0600 | fs::perms::group_read);
  auto open = loadSessionPayloadKey(path);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Message(), "Session payload key file mode must be 0600: " + path);

  // Each text fails a different half of the check: "abcd" is proper hexadecimal but only 2 bytes
  // long, and "z" is not a hexadecimal digit at all.
  for (const char* bad : {"abcd", "zz00000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(bad);
    util::testing::WriteFile(path, bad, 0600);
    auto r = loadSessionPayloadKey(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Session payload key file must hold 64 hexadecimal digits: " + path);
  }
}

TEST_F(KeyFileTest, SourcesAreChosenInOrderAndNeverBoth) {
  auto key = keysmith::crypt::NewKey();
  const std::string def = (dir_ / "secret.key").string();

  // The setting's text wins and no file is touched.
  auto fromText = resolver_->LoadRequiredKey(key->HexString(), "", def);
  ASSERT_TRUE(fromText.has_value());
  EXPECT_EQ((*fromText)->Fingerprint(), key->Fingerprint());
  EXPECT_FALSE(fs::exists(def));

  // A named file that is missing is an error and is not created.
  const std::string missing = (dir_ / "missing.key").string();
  auto noFile = resolver_->LoadRequiredKey("", missing, def);
  ASSERT_FALSE(noFile.has_value());
  EXPECT_EQ(noFile.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  // A named file that cannot be found must not fall back to the default one, or the server would
  // start with a key nobody chose.
  EXPECT_FALSE(fs::exists(def));

  struct Case {
    std::string key, file, def;
    std::string want;
  };
  // In the first case "k" and "f" need not be a real key or file, because the conflict is reported
  // before either is used. The second gives valid key text, yet the empty default path is still an
  // error.
  const Case cases[] = {
      {"k", "f", def, "Server.EncryptionKey and Server.EncryptionKeyFile cannot both be configured."},
      {key->HexString(), "", "", "Default keyfile path must be configured."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = resolver_->LoadRequiredKey(c.key, c.file, c.def);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(resolver_->LoadOptionalKey("k", "f").error().Message(),
            "Server.PreviousEncryptionKey and Server.PreviousEncryptionKeyFile cannot both be configured.");
}

TEST_F(KeyFileTest, ThePreviousKeyIsOptionalAndNeverCreated) {
  auto none = resolver_->LoadOptionalKey("", "");
  ASSERT_TRUE(none.has_value());
  // Nothing configured is a success holding null, and nothing is logged for it.
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(out_->Text(), "");

  auto key = keysmith::crypt::NewKey();
  const std::string path = writeKey("previous.key", *key, k0600);
  auto fromFile = resolver_->LoadOptionalKey("", path);
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_EQ((*fromFile)->Fingerprint(), key->Fingerprint());
  EXPECT_EQ(messages(), "\"Loaded previous encryption key from Server.PreviousEncryptionKeyFile.\"\n");

  const std::string missing = (dir_ / "gone.key").string();
  EXPECT_FALSE(resolver_->LoadOptionalKey("", missing).has_value());
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(KeyFileTest, KeyFilePathsExpandEnvironmentReferences) {
  ScopedEnv home("HOME", dir_.c_str());
  auto key = keysmith::crypt::NewKey();
  writeKey("home.key", *key, k0600);
  // The references reach loadKeyFromFile unexpanded, as no shell is involved, so the loader itself
  // has to replace them. HOME points at the temporary directory for this test.
  for (std::string path : {"$HOME/home.key", "${HOME}/home.key"}) {
    SCOPED_TRACE(path);
    auto r = loadKeyFromFile(path, false);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->Fingerprint(), key->Fingerprint());
  }
}

}  // namespace
}  // namespace halyard::config
