// The SMTP authentication mechanisms and MetaAuth, which picks one from the
// server's EHLO list when the exchange starts.
#pragma once

#include <memory>
#include <string>

#include "mailsender/internal/smtp_client.h"

namespace halyard::mailsender::internal {

// XOAUTH2 with a token; else CRAM-MD5, PLAIN, LOGIN as advertised, in that
// order; else PLAIN under TLS; else "SMTP server didn't advertise any AUTH
// methods".
std::unique_ptr<Auth> NewMetaAuth(std::string username, std::string password, std::string accessToken,
                                  std::string host);
// LOGIN answers "Username:" and "Password:" challenges; refused with
// "unencrypted connection" outside TLS unless the server is this host.
std::unique_ptr<Auth> LoginAuth(std::string username, std::string password, std::string host);
// PLAIN (RFC 4616), with the same refusals as LOGIN and "wrong host name".
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password, std::string host);
// CRAM-MD5 (RFC 2195).
std::unique_ptr<Auth> CRAMMD5Auth(std::string username, std::string secret);
// XOAUTH2: "empty OAuth2 access token" without one.
std::unique_ptr<Auth> XOAuth2Auth(std::string username, std::string accessToken);

}  // namespace halyard::mailsender::internal
