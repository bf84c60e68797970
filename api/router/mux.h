// The API's request router: one tree of path patterns per method, ":name"
// segments as parameters. A literal segment beats a parameter at the same
// position; a method matches only its own patterns (HEAD included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "util/errors.h"

namespace halyard::api::router {

// Inline for the routes' usual one or two parameters: a match is made for
// every API request.
using PathParams = boost::container::small_vector<std::pair<std::string, std::string>, 2>;

// The router's not-found body (status 404).
inline constexpr std::string_view kNotFoundBody = "404 page not found";

class Mux {
 public:
  struct Match {
    size_t handle;
    std::string_view pattern;  // the matched template, for labels and spans
    PathParams params;         // in the order of the pattern
  };

  Mux();
  ~Mux();
  Mux(Mux&&) noexcept;
  Mux& operator=(Mux&&) noexcept;

  // Adds pattern (absolute, starting "/") for method with a caller's handle.
  // Fails when method and pattern are already there, or when a parameter
  // stands where another of a different name does.
  [[nodiscard]] Status Add(std::string_view method, std::string_view pattern, size_t handle);

  // The route for method and path, or nothing. An empty segment never
  // matches a parameter.
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct Tree;
  std::vector<std::unique_ptr<Tree>> trees_;
  // Which tables a per-thread memo of the last match was made from: new
  // at every change and every move, never given to two.
  uint64_t stamp_;
};

}  // namespace halyard::api::router
