#include "versioning/internal/pep440_patterns.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "versioning/internal/verbose_re.h"

namespace halyard::versioning::internal {

namespace {

// Alternatives keep the grammar's order: with leftmost-first matching that
// order decides which pieces are read when a text parses more than one way.
constexpr const char* kVersionPattern = R"(
  \s*
  v?
  (?:(?P<epoch>[0-9]+)!)?                  # epoch
  (?P<release>[0-9]+(?:\.[0-9]+)*)         # release
  (?:                                      # pre-release
    [-_\.]?
    (?P<pre_l>alpha|a|beta|b|preview|pre|c|rc)
    [-_\.]?
    (?P<pre_n>[0-9]+)?
  )?
  (?:                                      # post-release
    (?:-(?P<post_n1>[0-9]+))
    |
    (?:
      [-_\.]?
      (?P<post_l>post|rev|r)
      [-_\.]?
      (?P<post_n2>[0-9]+)?
    )
  )?
  (?:                                      # dev release
    [-_\.]?
    (?P<dev_l>dev)
    [-_\.]?
    (?P<dev_n>[0-9]+)?
  )?
  (?:\+(?P<local>[a-z0-9]+(?:[-_\.][a-z0-9]+)*))?   # local version
  \s*
)";

// RE2 has no look-behind, so each operator carries its own tail.
constexpr const char* kSpecifierPattern = R"(
  \s*
  (?:
    (?:===\s*[^\s;)]*)                     # arbitrary equality
    |
    (?:
      (?:==|!=)
      \s*
      v?
      (?:[0-9]+!)?
      [0-9]+(?:\.[0-9]+)*
      (?:
        \.\*                               # prefix match
        |
        (?:
          (?:[-_\.]?(?:alpha|a|beta|b|preview|pre|c|rc)[-_\.]?[0-9]*)?
          (?:(?:-[0-9]+)|(?:[-_\.]?(?:post|rev|r)[-_\.]?[0-9]*))?
          (?:[-_\.]?dev[-_\.]?[0-9]*)?
          (?:\+[a-z0-9]+(?:[-_\.][a-z0-9]+)*)?
        )
      )
    )
    |
    (?:
      ~=                                   # compatible release
      \s*
      v?
      (?:[0-9]+!)?
      [0-9]+(?:\.[0-9]+)+                  # at least two numbers
      (?:[-_\.]?(?:alpha|a|beta|b|preview|pre|c|rc)[-_\.]?[0-9]*)?
      (?:(?:-[0-9]+)|(?:[-_\.]?(?:post|rev|r)[-_\.]?[0-9]*))?
      (?:[-_\.]?dev[-_\.]?[0-9]*)?
    )
    |
    (?:
      (?:<=|>=|<|>)
      \s*
      v?
      (?:[0-9]+!)?
      [0-9]+(?:\.[0-9]+)*
      (?:[-_\.]?(?:alpha|a|beta|b|preview|pre|c|rc)[-_\.]?[0-9]*)?
      (?:(?:-[0-9]+)|(?:[-_\.]?(?:post|rev|r)[-_\.]?[0-9]*))?
      (?:[-_\.]?dev[-_\.]?[0-9]*)?
    )
  )
  \s*
)";

// Compiled on first use, and forced at start-up below so that a broken
// pattern stops the program before it serves anything.
const std::unique_ptr<const re2::RE2>& versionPtr() {
  static const auto re = compileVerboseRE(kVersionPattern);
  return re;
}
const std::unique_ptr<const re2::RE2>& specifierPtr() {
  static const auto re = compileVerboseRE(kSpecifierPattern);
  return re;
}
[[maybe_unused]] const bool kCompiledAtStartUp = versionPtr() && specifierPtr();

}  // namespace

const re2::RE2& versionRE() { return *versionPtr(); }
const re2::RE2& specifierRE() { return *specifierPtr(); }

}  // namespace halyard::versioning::internal
