// The director: rewrites one request from a browser into the request sent
// to a content worker (target, path, and the headers content relies on).
// Content handlers make one per request.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_header.h"
#include "util/url.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::proxy {

// Names of the header carrying a worker's shared secret and of the one
// carrying the viewer's credentials JSON. The director keeps the views, so
// they must name text that outlives it, such as literals.
using SharedSecretHeader = std::string_view;
using CredentialsHeader = std::string_view;

// Headers only the server may send to content: every incoming value is
// removed before the server sets its own, so a browser cannot forge them.
// Written in their stored form, which is settled when the program is
// compiled: every proxied request removes each of them.
inline constexpr std::array<util::HeaderName, 6> kContentBoundHeaders = {
    "Brisca-Shared-Secret",      "Pipewright-Shared-Secret",     "Halyard-Shared-Secret",
    "Brisca-Server-Credentials", "Kelbrook-Halyard-Credentials", "Orvane-Halyard-User-Session-Token",
};

// Which of a worker's Access-Control-Allow-* answer fields reach the client.
enum class AllowFields : uint8_t { kAll, kAllButCredentials, kNone };

// The request the proxy sends; the director rewrites it in place.
struct OutgoingRequest {
  std::string Method;
  util::URL URL;      // scheme and host name the worker after the director ran
  std::string Host;   // an explicit Host; empty sends URL.Host
  util::Header Header;
};

using Director = std::function<void(OutgoingRequest&)>;

// One field of a header as views: into the header edited, the director or
// an EditScratch, which must outlive it.
struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

// The values the header edits make for their lines.
struct EditScratch {
  util::Header cookies;
};

// The public base URL of content below sourcePrefix: sourcePrefix itself
// when serverAddress is empty or does not parse.
std::string determineBaseURL(std::string_view serverAddress, std::string_view sourcePrefix);

// determineBaseURL's answer, kept per thread for the last few contents: a
// thread's requests go to the same few. The text is valid until the
// thread's next call.
std::string_view RecentBaseURL(std::string_view serverAddress, std::string_view sourcePrefix);

// a and b joined with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// The director NewDirector makes. It is a named type so that the reverse
// proxy, finding it inside a Director, can write its header edits straight
// into the outgoing head rather than apply them to a copy of the request's
// header (a copy and a dozen edits of it per request).
// The visitor's public host (with a port that is not the scheme's default)
// and scheme, as the server decided them: a director sends them as
// X-Forwarded-Host and X-Forwarded-Proto in place of any the client sent,
// and drops X-Forwarded-Port, which the host spells. Empty sends the
// client's on. X-HLX-Request and Forwarded, which name the visitor's
// address too, reach content only from a front proxy (fromFrontProxy).
struct Forwarded {
  std::string_view host, scheme;
  bool fromFrontProxy = false;
};

class ContentDirector {
 public:
  ContentDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                  std::string sourcePrefix, util::URL targetURL, SharedSecretHeader sharedSecretHeader,
                  std::string sharedSecret, CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                  std::string userSessionToken, std::string_view serverAddress, Forwarded forwarded = {});
  // The same with a target that requests to one worker share.
  ContentDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                  std::string sourcePrefix, std::shared_ptr<const util::URL> targetURL,
                  SharedSecretHeader sharedSecretHeader, std::string sharedSecret,
                  CredentialsHeader serverCredentialsHeader, std::string simpleCreds, std::string userSessionToken,
                  std::string_view serverAddress, Forwarded forwarded = {});

  // The texts a director reads, given as views: a director made per
  // request, and read only while its exchange is prepared, copies none of
  // them. They must outlive the director.
  struct Texts {
    std::string_view sourcePrefix, sharedSecret, simpleCreds, userSessionToken;
    std::string_view baseURL;  // as determineBaseURL gives it
    // As Forwarded's host, scheme and fromFrontProxy.
    std::string_view forwardedHost = {}, forwardedProto = {};
    // The worker's cross-origin answer fields that reach the client, as the
    // server admits the request's origin.
    AllowFields allowFields = AllowFields::kAll;
    bool fromFrontProxy = false;
  };
  // A name that is its own canonical form is kept as given.
  ContentDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                  std::shared_ptr<const util::URL> targetURL, util::HeaderName sharedSecretHeader,
                  util::HeaderName serverCredentialsHeader, const Texts& texts);

  // Every step: the target, then the header edits.
  void operator()(OutgoingRequest& req) const;
  // The header edits applied to in, appended to lines in name order (the
  // values of one name in the order they came): the header operator()
  // leaves, which the reverse proxy writes into its head without a copy.
  // An absent User-Agent comes back as an empty value, meaning "send none".
  void EditHeader(const util::Header& in, EditScratch& scratch, std::vector<HeaderLine>& lines) const;
  // The steps before the header edits: scheme, host and path.
  void RewriteTarget(OutgoingRequest& req) const;
  // The same with the incoming path given apart, req.URL's own left alone
  // until it is replaced.
  void RewriteTarget(std::string_view incomingPath, OutgoingRequest& req) const;
  // Which of the answer's Access-Control-Allow-* fields reach the client.
  AllowFields AnswerAllowFields() const { return allowFields_; }
  // The debug line of the last step, when debug logging is on.
  bool Debugging() const;
  void LogProxying(const std::string& incoming, const util::URL& outgoing) const;

 private:
  // A header the edits set, its name in canonical form; an empty value is
  // not sent. The secret, the credentials and the token replace incoming
  // values (as every kContentBoundHeaders name loses its incoming ones);
  // the base URL comes after the incoming values of its name.
  struct Added {
    std::string_view name;  // text that lives as long as the program
    std::string_view value;
  };
  // The texts of a director made with its own, shared by its copies: the
  // views read them wherever a copy moves.
  struct Kept {
    std::string sourcePrefix, sharedSecret, simpleCreds, userSessionToken, baseURL, forwardedHost, forwardedProto;
  };

  void setTexts(util::HeaderName sharedSecretHeader, util::HeaderName serverCredentialsHeader, const Texts& texts);

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<const zqlog::DebugLogger> debugLog_;
  std::shared_ptr<const Kept> kept_;
  std::string_view sourcePrefix_;
  std::shared_ptr<const util::URL> targetURL_;
  Added secret_, credentials_, token_, base_, forwardedHost_, forwardedProto_;
  AllowFields allowFields_ = AllowFields::kAll;
  bool fromFrontProxy_ = false;
};

// The director for one request to the worker at targetURL. Empty
// sharedSecret, simpleCreds or userSessionToken send no such header.
Director NewDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                     std::string sourcePrefix, util::URL targetURL, SharedSecretHeader sharedSecretHeader,
                     std::string sharedSecret, CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                     std::string userSessionToken, std::string_view serverAddress,
                     Forwarded forwarded = {});

}  // namespace halyard::proxy
