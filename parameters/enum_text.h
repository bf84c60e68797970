// Reading the package's enumerations from text: each allowed value is tried
// in list order without regard to letter case (simple case folding, so the
// Kelvin sign matches k and the long s matches s, as the allowed values are
// ASCII), and the first equal one wins.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halyard::parameters {

// The index of the first allowed value equal to text under case folding.
std::optional<size_t> MatchEnumText(std::string_view text, std::span<const std::string_view> allowed);

// The allowed values as "[a b c]".
std::string EnumList(std::span<const std::string_view> allowed);

}  // namespace halyard::parameters
