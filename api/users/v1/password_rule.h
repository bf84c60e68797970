// Whether a new password may be set for a user: the length floor and the
// strength estimate, with the user's own names and address counted as weak.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/user_record.h"

namespace halyard::api::users::v1 {

// False below 6 bytes; otherwise true when the strength score reaches
// minimumScore (Password.MinimumScore, 0 to 4).
bool IsPasswordAcceptable(std::string_view password, const store::UserRecord& user, int minimumScore);

// The strength score 0 (weakest) to 4 of the estimator's entropy read as
// 2^bits guesses, with userWords (empty ones ignored) penalised.
int passwordScore(std::string_view password, const std::vector<std::string>& userWords);
// The score bands over 2^bits guesses: below 10^3 is 0, 10^6 is 1, 10^8 is
// 2, 10^10 is 3, else 4.
int scoreFromEntropy(double bits);

}  // namespace halyard::api::users::v1
