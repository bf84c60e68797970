// The three SAML endpoints under the login path: the login start, the
// assertion consumer service and the SP metadata. Every request builds its
// own SAML objects from the settings and a fresh copy of the IdP metadata.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auth/authcontext/request.h"
#include "project/response_writer.h"
#include "saml/sp/config.h"
#include "saml/sp/id_cache.h"
#include "util/errors.h"

namespace halyard::saml::sp {

// Initialises the SAML library (and through it xmlsec and its crypto
// engine) once per process; later calls do nothing. The provider calls it
// at start-up.
[[nodiscard]] Status InitLasso();

// Attribute name to its values; "NameID" holds the subject's NameID.
using Attributes = std::map<std::string, std::vector<std::string>>;

using AssertionHandler = std::function<void(project::ResponseWriter& w, const auth::authcontext::Request& r,
                                            const Attributes& attributes, const std::string& relayState)>;
using ErrorHandler = std::function<void(project::ResponseWriter& w, const auth::authcontext::Request& r,
                                        const std::string& action, const Error& err)>;

// Serves one request to BaseURLPath, its ACS path or its metadata path
// completely: a verified assertion goes to onAssertion, every failure to
// onError (with the action that failed), except on the metadata path,
// which answers 500 "Unable to obtain metadata". Unknown paths answer 404,
// known ones with another method 405. cfg.ids must be set.
void HandleSSO(const Config& cfg, project::ResponseWriter& w, const auth::authcontext::Request& r,
               const AssertionHandler& onAssertion, const ErrorHandler& onError);

// The attribute map of a verified assertion: names trimmed, each mapped to
// the trimmed, non-empty values of the first attribute of exactly that
// name, and "NameID" to the subject's NameID when it has one.
struct VerifiedAssertion;
Attributes AssertionAttributes(const VerifiedAssertion& a);

}  // namespace halyard::saml::sp
