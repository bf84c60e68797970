/*
 * Checks DetectContentType on short byte samples held in memory, and IsSVG on files written to a
 * temporary directory. The sniffing tests compare the returned type directly. The IsSVG tests go
 * through a fixture that writes a file and hands back its path, since that function takes a path
 * and can fail.
 */
#include "util/mime_sniff.h"

#include <gtest/gtest.h>

#include "util/file_info.h"
#include "util/io.h"
#include "util/svg.h"
#include "util/testing/fs.h"

namespace halyard::util {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, RecognisesSignatures) {
  struct Case {
    // A std::string rather than a C string, so that the cases with the s suffix keep their zero
    // bytes.
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},   // no terminating byte
      {"<htmlx>", "text/plain; charset=utf-8"},  // a longer tag name
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A" "rest"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"bin\x01\x02"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(DetectContentType, LooksAtFirst512BytesOnly) {
  // The control byte lands at offset 512, just past the limit. Were it looked at, the result would
  // be "application/octet-stream".
  std::string data(512, 'a');
  data += '\x01';
  EXPECT_EQ(DetectContentType(data), "text/plain; charset=utf-8");
}

class IsSVGTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    testing::WriteFile(path, content);
    return path;
  }
  testing::TempDir tmp_;
  // Must be declared after tmp_, because members are initialised in declaration order and this one
  // reads the directory's path.
  std::string dir_ = tmp_.path();
};

TEST_F(IsSVGTest, AcceptsSvgTagAndXmlDeclaration) {
  struct Case {
    const char* content;
    bool want;
  } cases[] = {
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"<?xml version=\"1.0\"?>\n<svg/>", true},
      {"<!-- comment --><svg/>", false},
      {"\x89PNG\x0D\x0A\x1A\x0A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = IsSVG(Write("image", c.content));
    // Stops the test on an error, before the result is dereferenced.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(IsSVGTest, ReportsEmptyAndMissingFiles) {
  // An empty file is an error, ErrEOF, and not a plain "false".
  auto empty = IsSVG(Write("empty", ""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), io::ErrEOF));
  auto missing = IsSVG(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace halyard::util
