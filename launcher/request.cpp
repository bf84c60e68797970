/*
 * Sends one request through the client and returns the body of a 200 answer; a failed exchange,
 * another status or an unreadable body becomes an error made from the caller's text for that case
 * and the cause.
 */
#include "launcher/internal/request.h"

#include "launcher/errors.h"
#include "util/fmt.h"

namespace halyard::launcher::internal {

Result<std::string> Exchange(Client& client, std::string_view method, const std::string& url, std::string body,
                             const RequestTexts& texts) {
  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = url;
  req.Body = std::move(body);
  auto resp = client.Do(std::move(req));
  if (!resp) return Unexpected(NewError(std::string(texts.transport), resp.error()));
  if ((*resp)->Status != 200) {
    const int status = (*resp)->Status;
    (*resp)->Close();
    return Unexpected(NewError(std::string(texts.notOK), errors::New(Sprintf("Status code: %d", status))));
  }
  // The outcome is looked at only after Close, so the response is closed whether or not the read
  // succeeded.
  auto all = httpclient::ReadAll((*resp)->Body());
  (*resp)->Close();
  if (!all) return Unexpected(NewError(std::string(texts.read), all.error()));
  return *all;
}

}  // namespace halyard::launcher::internal
