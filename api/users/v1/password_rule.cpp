/*
 * Passwords under six bytes are refused before any scoring; the rest are scored by zxcvbn, with
 * the user's own fields as extra dictionary words, and the entropy is cut into five bands.
 */
#include "api/users/v1/password_rule.h"

#include <cmath>

#include <zxcvbn.h>

namespace halyard::api::users::v1 {

int passwordScore(std::string_view password, const std::vector<std::string>& userWords) {
  std::vector<const char*> dict;
  for (const std::string& w : userWords) {
    if (!w.empty()) dict.push_back(w.c_str());
  }
  // The library reads the words up to this null pointer. The entries point into userWords and are
  // not copies.
  dict.push_back(nullptr);
  // A string_view need not end in a zero byte, which the C interface requires.
  std::string text(password);
  return scoreFromEntropy(ZxcvbnMatch(text.c_str(), dict.data(), nullptr));
}

int scoreFromEntropy(double bits) {
  // For example, 20 bits are 1,048,576 guesses, just over 10^6, which gives score 2.
  double guesses = std::pow(2.0, bits);
  if (guesses < 1e3) return 0;
  if (guesses < 1e6) return 1;
  if (guesses < 1e8) return 2;
  if (guesses < 1e10) return 3;
  return 4;
}

bool IsPasswordAcceptable(std::string_view password, const store::UserRecord& user, int minimumScore) {
  if (password.size() < 6) return false;
  return passwordScore(password, {user.Email, user.Username, user.FirstName, user.LastName}) >= minimumScore;
}

}  // namespace halyard::api::users::v1
