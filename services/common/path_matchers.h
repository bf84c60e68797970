// Which request paths a file service or redirect answers, and the path its
// file server sees.
#pragma once

#include <string>
#include <string_view>

namespace halyard::services::common {

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view path) const = 0;
};

class PathProcessor : public Matcher {
 public:
  // The path below the match, as the file server sees it: "" for the bare
  // match, which services redirect to the path with a final "/".
  virtual std::string Strip(std::string_view path) const = 0;
};

// Exactly one path.
class SinglePathMatcher final : public Matcher {
 public:
  explicit SinglePathMatcher(std::string path) : path_(std::move(path)) {}
  bool Match(std::string_view path) const override { return path == path_; }

 private:
  std::string path_;
};

// Everything under a URL prefix: the prefix itself or the prefix and "/".
class PathPrefixProcessor final : public PathProcessor {
 public:
  explicit PathPrefixProcessor(std::string prefix) : prefix_(std::move(prefix)) {}
  bool Match(std::string_view path) const override;
  std::string Strip(std::string_view path) const override;

 private:
  std::string prefix_;
};

// Everything below a path component at any depth ("/__assets__" below a
// content page's path too): the component, a path holding it and "/", or a
// path ending with it.
class PathComponentProcessor final : public PathProcessor {
 public:
  explicit PathComponentProcessor(std::string component)
      : component_(std::move(component)), below_(component_ + "/") {}
  bool Match(std::string_view path) const override;
  std::string Strip(std::string_view path) const override;

 private:
  std::string component_;
  std::string below_;  // component_ and "/", made once: every request is matched
};

}  // namespace halyard::services::common
