/*
 * Exercises the scope through its reference count, with closers that record their names and with a
 * real directory tree, then tests DirectoryCloser by itself.
 */
#include "util/close_scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/fmt.h"
#include "util/testing/fs.h"

namespace halyard::util {
namespace {

class RecordingCloser final : public io::Closer {
 public:
  RecordingCloser(std::string name, std::vector<std::string>& log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  Status Close() override {
    // Recorded before the failure is returned, so a closer that fails still shows its place in the
    // order.
    log_.push_back(name_);
    if (fail_) return Unexpected(errors::New(name_ + " is stuck"));
    return Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_;
};

TEST(CloseScope, ClosesInReverseOrderAndReportsFailures) {
  std::vector<std::string> closed;
  std::vector<std::string> logged;
  auto scope = NewCloseScope([&](std::string_view format, std::span<const Value> args) {
    logged.push_back(VSprintf(format, args));
  });
  // The null between A and B must be skipped, and B's failure must not keep A, closed after it,
  // from being closed.
  scope->Add({std::make_shared<RecordingCloser>("A", closed), nullptr,
              std::make_shared<RecordingCloser>("B", closed, true)});
  scope->Add({std::make_shared<RecordingCloser>("C", closed)});
  // The count goes from the creator's 1 to 2, back to 1, and reaches 0 at the second Release.
  scope->Acquire();
  scope->Release();
  EXPECT_TRUE(closed.empty());  // one user left
  scope->Release();
  EXPECT_EQ(closed, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(logged, (std::vector<std::string>{"error while closing: B is stuck"}));
}

TEST(CloseScope, DirectoriesAreRemovedWithTheirContents) {
  testing::TempDir tmp;
  const std::string dir = tmp / "scope";
  testing::WriteFile(dir + "/a/b/file", "x");
  // An empty logger is allowed: close() tests it before reporting a failure.
  auto scope = NewCloseScope({});
  scope->AddDirectory(dir);
  scope->Release();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(DirectoryCloser, NamesThePathWhenRemovalFails) {
  Status st = DirectoryCloser("").Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Failed to remove directory: : ")) << st.error().Message();
  // Removing a directory that does not exist counts as success.
  EXPECT_TRUE(DirectoryCloser("/tmp/close_scope_test.missing").Close());
}

}  // namespace
}  // namespace halyard::util
