/*
 * Checks how a bundle's .controls.json is read from a real temporary directory, and which kind of
 * error each obstacle gives. The fixture creates an empty bundle directory before each test; the
 * tests then write the file, leave it out or put something else in its place. Callers tell three
 * failures apart: no directory given, no file, and a file that could not be used.
 */
#include "parameters/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "parameters/errors.h"
#include "util/file_info.h"
#include "util/testing/fs.h"

namespace halyard::parameters {
namespace {

class ControlsRead : public ::testing::Test {
 protected:
  std::string bundle() const { return tmp_ / "apps/1/2"; }
  Result<Controls> read() const { return NewControlsFileReader()->Read(store::NewNullString(bundle(), true)); }
  void write(const std::string& text) { util::testing::WriteFile(bundle() + "/.controls.json", text); }
  void SetUp() override { std::filesystem::create_directories(bundle()); }

  util::testing::TempDir tmp_;
};

TEST_F(ControlsRead, ReturnsTheStoredControls) {
  // The type is written "Select" to show that letter case does not matter for control types.
  write("{\"version\":1,\"parameters\":[{\"name\":\"s\",\"type\":\"Select\",\"multiple\":true}],"
        "\"generated\":\"2024-05-01T13:45:00Z\"}");
  auto c = read();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Parameters.size(), 1u);
  EXPECT_EQ(c->Parameters[0].Type, ControlType::Select);
  EXPECT_TRUE(c->Parameters[0].Multiple);
}

TEST_F(ControlsRead, TellsNoBundleAndNoFileFromABrokenFile) {
  auto none = NewControlsFileReader()->Read(store::NullString{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrAppDirInvalid));

  // The bundle directory exists from SetUp but nothing was written into it, so only the file is
  // missing.
  auto missing = read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_FALSE(IsControlsRead(missing.error()));

  write("{\"parameters\":[{\"name\":\"x\",\"type\":\"dropdown\"}]}");
  auto broken = read();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(IsControlsRead(broken.error()));
  EXPECT_FALSE(util::IsNotExist(broken.error()));
  EXPECT_EQ(broken.error().Message(),
            "an error happended when reading the \".controls.json\" file: invalid Control Type value 'dropdown'. "
            "Allowed values are [checkbox number slider datepicker datetimepicker textinput radioinput select "
            "error]");
  // The carried failure is not a cause.
  EXPECT_TRUE(broken.error().Causes().empty());
}

TEST_F(ControlsRead, RefusesWhatIsPlantedInTheFilesPlace) {
  const std::string secret = tmp_ / "secret.json";
  // The link's target holds JSON in the shape of stored controls, so a reader that followed the
  // link would not be stopped by bad content.
  util::testing::WriteFile(secret, "{\"version\":7,\"parameters\":[{\"name\":\"root-only\",\"type\":\"number\"}]}");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    std::string want;
  };
  // One byte over the bound is the smallest size refused, as a file of exactly
  // kMaxControlsFileSize still passes the size check.
  const std::string big(kMaxControlsFileSize + 1, ' ');
  std::string wrongShape = "[";
  while (wrongShape.size() < (1u << 20)) wrongShape += "{\"name\":\"x\",\"type\":\"number\"},";
  wrongShape += "1]";
  const Case cases[] = {
      {"a link to another JSON file", [&](const std::string& p) { ASSERT_EQ(::symlink(secret.c_str(), p.c_str()), 0); },
       "too many levels of symbolic links"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
      {"a fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a file over the bound", [&](const std::string& p) { util::testing::WriteFile(p, big); }, "file too large"},
      {"1 MB of JSON of the wrong shape", [&](const std::string& p) { util::testing::WriteFile(p, wrongShape); },
       "cannot unmarshal array into value of type Controls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = bundle() + "/.controls.json";
    // The previous case may have left a link, directory or fifo under this name, and symlink and
    // mkfifo fail when the name is taken.
    std::filesystem::remove_all(path);
    c.plant(path);
    auto got = read();
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsControlsRead(got.error()));
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
}

TEST_F(ControlsRead, ABundleDirectoryThatIsALinkIsNotFollowed) {
  const std::string elsewhere = tmp_ / "elsewhere";
  util::testing::WriteFile(elsewhere + "/.controls.json", "{\"version\":7}");
  // The directory made by SetUp has to go first, since the link takes its name.
  std::filesystem::remove_all(bundle());
  std::filesystem::create_directory_symlink(elsewhere, bundle());
  auto got = read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsControlsRead(got.error()));
}

}  // namespace
}  // namespace halyard::parameters
