/*
 * Checks the file store against manifests written into a temporary directory: conversion of
 * fields, order, fresh reads and failures. A test writes the manifest through the fixture and then
 * calls the store the fixture built, so a second write shows whether the content is read again.
 */
#include "examples/examples.h"

#include <gtest/gtest.h>

#include <string>

#include "util/testing/fs.h"

namespace halyard::examples {
namespace {

class ExamplesStoreTest : public ::testing::Test {
 protected:
  void Manifest(const std::string& text) { util::testing::WriteFile(dir_ / "jumpstart.yml", text); }
  util::testing::TempDir dir_;
  // dir_ has to stay declared above store_, because members are initialised in declaration order
  // and this initializer uses dir_. No manifest exists yet, which is fine: the constructor just
  // keeps the path.
  std::shared_ptr<const Store> store_ = NewFileStore(dir_ / "jumpstart.yml");
};

TEST_F(ExamplesStoreTest, ReadsTheManifestOnEveryCallInItsOrder) {
  Manifest(R"(- name: hello
  type: python-fastapi
  title: Hello
  description: Hi from {systemDisplayName}
  thumbnail: t.png
  files: [app.py, ./data/x.csv]
  links:
    - href: /docs
      text: Docs
  unknown: ignored
- name: bare
)");
  auto all = store_->List();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const Example& hello = (*all)[0];
  EXPECT_EQ(hello.Name, "hello");
  EXPECT_EQ(hello.Type, "python-fastapi");
  EXPECT_EQ(hello.Description, "Hi from {systemDisplayName}");
  EXPECT_EQ(hello.Thumbnail, "t.png");
  EXPECT_EQ(hello.Files, (std::vector<std::string>{"app.py", "./data/x.csv"}));
  EXPECT_FALSE(hello.Requirements);
  ASSERT_TRUE(hello.Links);
  EXPECT_EQ((*hello.Links)[0].HRef, "/docs");
  EXPECT_EQ(hello.Basedir, dir_ / "hello");
  // The entry "bare" has a name and nothing else: a missing text reads as empty, a missing list as
  // absent.
  EXPECT_EQ((*all)[1].Title, "");
  EXPECT_FALSE((*all)[1].Files);

  // An edit is seen by the same store at once.
  Manifest("- name: other\n");
  auto other = store_->Get("other");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->Basedir, dir_ / "other");
}

TEST_F(ExamplesStoreTest, GetMatchesExactlyAndFailuresAreErrors) {
  Manifest("- name: hello\n- name: hello\n  title: second\n");
  // Both entries match, and the empty title proves that the first was returned, since the second
  // is titled "second".
  EXPECT_EQ(store_->Get("hello")->Title, "");
  struct Case {
    std::string manifest;  // empty: no file
    std::string name;
    std::string want;
  } cases[] = {
      {"- name: hello\n", "Hello", "no example named \"Hello\""},
      {"- name: hello\n", "../hello", "no example named \"../hello\""},
      {"- name: hello\n", "a\nb", "no example named \"a\\nb\""},
      {"", "hello", "open " + (dir_ / "gone.yml") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without a manifest gets a store over gone.yml, which is not created, so the read
    // failure must come through Get unchanged.
    auto store = c.manifest.empty() ? NewFileStore(dir_ / "gone.yml") : store_;
    if (!c.manifest.empty()) Manifest(c.manifest);
    auto got = store->Get(c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Three kinds of damage follow: text that is not valid YAML, a mapping where the sequence
  // belongs, and a name that cannot become one string.
  Manifest("name: [unclosed\n");
  EXPECT_FALSE(store_->List());
  Manifest("{name: hello}\n");
  EXPECT_FALSE(store_->List());
  Manifest("- name: [a, b]\n");
  EXPECT_FALSE(store_->List());
}

}  // namespace
}  // namespace halyard::examples
