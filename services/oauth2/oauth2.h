// The /__oauth__/ sign-in service: a signed-in user signs in to an outside
// service through a Viewer integration (login, callback) and forgets that
// session again (logout). The user's session record holds the pending
// state and then the tokens the credential exchange hands to content.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "services/service.h"

namespace halyard::auth::aws {
class AwsStsClientCreator;
}
namespace halyard::auth::oauth2 {
class OAuthClientCreator;
}
namespace halyard::keysmith::crypt {
class Encrypter;
}
namespace halyard::store {
class Store;
}
namespace halyard::zqlog {
class DebugLogger;
class Logger;
}  // namespace halyard::zqlog

namespace halyard::services::oauth2 {

// The service's own refusals: API errors of code 0 answered with 400.
extern const Error UserErrorInvalidOAuthCode;
extern const Error UserErrorInvalidOAuthState;
extern const Error UserErrorExpiredOAuthState;
extern const Error UserErrorInvalidRefreshToken;
extern const Error UserErrorInvalidOAuthIntegration;

// Whether a stored redirect target names a place on this server: a path
// starting with one "/" (not "//" nor "/\"), or an absolute URL with the
// scheme and host of serverAddress.
bool IsLocalRedirect(std::string_view target, std::string_view serverAddress);

// serverAddress is Server.Address, read once: the default and logout
// redirect target.
ServiceFactory NewServiceFactory(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debug,
                                 std::shared_ptr<store::Store> store,
                                 std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator,
                                 std::shared_ptr<const auth::aws::AwsStsClientCreator> stsCreator,
                                 std::shared_ptr<const keysmith::crypt::Encrypter> encrypter,
                                 std::string serverAddress);

}  // namespace halyard::services::oauth2
