/*
 * Runs the thumbnail writer against a real temporary directory. One good write sets the baseline,
 * then each failing write must leave that image untouched and no other file beside it. Failures
 * come from the reader, from a wrong length or from a replaced rename function. The configuration
 * and the rename function are global, so the fixture resets both after each test.
 */
#include "api/apps/helpers/thumbnail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "api/api_error.h"
#include "config/configuration.h"
#include "zqlog/capturing_logger.h"

namespace halyard::api::apps::helpers {
namespace {

namespace fs = std::filesystem;

// Gives text in small pieces, then fails with failure if one is set.
class pieces final : public io::Reader {
 public:
  pieces(std::string text, std::optional<Error> failure = std::nullopt)
      : text_(std::move(text)), failure_(std::move(failure)) {}
  io::IOResult Read(std::span<char> buf) override {
    // The failure comes only after all the text was delivered, so the writer has already filled
    // part of its temporary file by then.
    if (text_.empty()) return {0, failure_ ? *failure_ : io::ErrEOF};
    // At most 3 bytes a call, which forces several rounds of the copy loop: the 13 bytes of the
    // first image take five reads before the end is reported.
    size_t n = std::min<size_t>({buf.size(), text_.size(), 3});
    std::copy_n(text_.data(), n, buf.data());
    text_.erase(0, n);
    return {n, std::nullopt};
  }

 private:
  std::string text_;
  std::optional<Error> failure_;
};

class ThumbnailWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("thumb-" + std::to_string(::getpid()));
    // The writer creates only the item's own directory, so its parent has to be there beforehand.
    fs::create_directories(root_ / "images");
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Server.DataDir = root_.string();
    config::SetConfig(cfg);
    // Saved before any test replaces it, for TearDown and for the cases that need the real rename.
    saved_ = thumbnailfs::osRename;
  }
  void TearDown() override {
    thumbnailfs::osRename = saved_;
    config::SetConfig(nullptr);
    fs::remove_all(root_);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "images/7")) out.push_back(e.path().filename());
    return out;
  }
  std::string stored() const {
    std::ifstream in(root_ / "images/7/default");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  std::function<Status(const std::string&, const std::string&)> saved_;
  std::shared_ptr<zqlog::Logger> log_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

TEST_F(ThumbnailWriterTest, FailedWritesLeaveTheEarlierThumbnailAndNoTemporaryFile) {
  pieces earlier("earlier image");
  auto first = WriteContentThumbnail(log_, 7, earlier, 13);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "d5e9eb3317319361ed1534633962696749345e237759c2da0fb727153f754e94");

  struct Case {
    std::string name;
    std::string text;
    int64_t length;
    std::optional<Error> readFailure;
    bool renameFails;
    int code;  // or 0 for the error's own message
    // Left empty, the message is not compared.
    std::string message;
  } cases[] = {
      {"a short body", "short", 9, std::nullopt, false, 126,
       "Request Content-Length did not match the number of bytes received."},
      {"a long body", "much longer than said", 4, std::nullopt, false, 126, ""},
      {"a failing read", "part", 10, errors::New("connection reset"), false, 0, "connection reset"},
      {"a failing rename", "whole", 5, std::nullopt, true, 0, "rename refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every case, so a refusing rename does not carry over to a later one.
    thumbnailfs::osRename = c.renameFails ? std::function<Status(const std::string&, const std::string&)>(
                                                [](const std::string&, const std::string&) -> Status {
                                                  return Unexpected(errors::New("rename refused"));
                                                })
                                          : saved_;
    pieces body(c.text, c.readFailure);
    // The failing read delivers 4 of 10 bytes, yet its own message is expected and not error 126,
    // because a read error returns before the length is compared. The failing rename has the
    // correct length of 5, or it would not get that far.
    auto r = WriteContentThumbnail(log_, 7, body, c.length);
    ASSERT_FALSE(r);
    if (c.code != 0) {
      EXPECT_TRUE(IsApiErrorCode(r.error(), c.code)) << r.error().Message();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message);
    }
    EXPECT_EQ(stored(), "earlier image");
    // A leftover temporary file would show up as a second name here.
    EXPECT_EQ(files(), std::vector<std::string>{"default"});
  }
  // The first delete removes the file, the second finds none, and the directory outlasts both.
  EXPECT_TRUE(DeleteContentThumbnail(7));
  EXPECT_TRUE(IsApiErrorCode(DeleteContentThumbnail(7).error(), 17));
  EXPECT_TRUE(fs::exists(root_ / "images/7"));
}

}  // namespace
}  // namespace halyard::api::apps::helpers
