// The run-as and containerization checks of the content endpoints: an
// item's run-as account against the host's accounts, and whether its mode
// can run in a container. Each refusal is the API error of its kind.
#pragma once

#include <functional>
#include <string_view>

#include "store/app_record.h"
#include "util/errors.h"

namespace halyard::api::apps::v1 {

using RunAsValidator =
    std::function<Status(std::string_view defaultRunAs, std::string_view appRunAs, std::string_view sharedGroup)>;

// Checks appRunAs (defaultRunAs when empty) with the host's account database
// and converts the refusal for that account.
[[nodiscard]] Status defaultValidateRunAs(std::string_view defaultRunAs, std::string_view appRunAs,
                                          std::string_view sharedGroup);

// The check the endpoints call; tests replace it to stand in for accounts
// the host does not have.
extern RunAsValidator validateRunAs;

// Nothing when err is empty (Ok). A run-as system error becomes API error 56
// "User: <runAs>; err: <text>", a user error 57 and a group error 58 with the
// error's own text; anything else, the internal lookup failures included,
// is returned unchanged and answers as a server failure.
[[nodiscard]] Status convertRunAsErrorToAPIError(const Status& err, std::string_view runAs);

// API error 25 "Containerization is not supported for <mode> content." for
// a mode that cannot run in a container.
[[nodiscard]] Status validateContainerizationSupported(const store::AppRecord& app);

}  // namespace halyard::api::apps::v1
