#include "kubernetes/quantity.h"

#include <cctype>

namespace halyard::kubernetes {

const Error ErrFormatWrong =
    errors::New("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");

namespace {

bool isSuffix(std::string_view s) {
  static constexpr std::string_view kSuffixes[] = {"",  "n",  "u",  "m",  "k",  "M",  "G",  "T",  "P",
                                                   "E", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  for (std::string_view k : kSuffixes) {
    if (s == k) return true;
  }
  // A decimal exponent: e or E, an optional sign, digits.
  if (s.size() >= 2 && (s[0] == 'e' || s[0] == 'E')) {
    size_t i = 1;
    if (s[i] == '+' || s[i] == '-') i++;
    if (i == s.size()) return false;
    for (; i < s.size(); i++) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

Result<std::string> ParseQuantity(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  size_t digits = 0, dots = 0;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'); i++) {
    if (text[i] == '.') {
      dots++;
    } else {
      digits++;
    }
  }
  if (digits == 0 || dots > 1 || !isSuffix(text.substr(i))) return Unexpected(ErrFormatWrong);
  return std::string(text);
}

}  // namespace halyard::kubernetes
