// The verbose version grammar shared by the package-version and specifier
// parsers, and the compiled patterns built from it once at start-up.
#pragma once

namespace re2 {
class RE2;
}

namespace halyard::versioning::internal {

// The whole-text package version pattern, with the named pieces epoch,
// release, pre_l, pre_n, post_l, post_n1, post_n2, dev_l, dev_n and local.
const re2::RE2& versionRE();
// The whole-text specifier pattern (operator and version, no pieces read).
const re2::RE2& specifierRE();

}  // namespace halyard::versioning::internal
