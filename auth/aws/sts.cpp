/*
 * Exchanges a web identity token for temporary AWS credentials. The creator renders an integration
 * into region, role and duration and puts them in a client; the client adds the token and session
 * name of each call and passes them to AssumeRoleWithWebIdentity. That function posts the form,
 * parses the XML answer and picks the values out by element name. The clients and the creator are
 * not changed after construction, and the only outside state read here is the endpoint environment
 * variables.
 */
#include "auth/aws/sts.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "auth/oauth2/renderers.h"
#include "httpclient/httpclient.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "util/url.h"

namespace halyard::auth::aws {
namespace {

using docPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// Folds an unset variable into the empty text, so callers treat unset and empty alike.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The text of the first element named name under node, depth first.
std::optional<std::string> findText(xmlNode* node, std::string_view name) {
  // Walks node and its following siblings, going into each element's children before the next
  // sibling. An element that matches is returned with the text of everything inside it and is not
  // searched further. A null node, such as a missing root, gives nullopt.
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // Only the element's name is compared, not its namespace, so the namespace declared by the
    // answer plays no part.
    if (name == reinterpret_cast<const char*>(n->name)) {
      // libxml2 hands over a newly allocated string, so it is copied and then released with
      // xmlFree. The copy also lets the result outlive the document.
      xmlChar* content = xmlNodeGetContent(n);
      std::string text = content == nullptr ? "" : reinterpret_cast<const char*>(content);
      xmlFree(content);
      return text;
    }
    if (auto found = findText(n->children, name)) return found;
  }
  return std::nullopt;
}

// No network, no entity substitution, no DTD: the answer comes from
// whatever the endpoint setting names.
Result<docPtr> parseXML(const std::string& body) {
  // XML_PARSE_NOENT and the DTD loading flags are left out on purpose of the rule above: adding
  // one would turn substitution or loading on. The length must fit an int, which the 1 MiB limit
  // on the body ensures.
  docPtr doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), "sts.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             xmlFreeDoc);
  if (!doc) return Unexpected(errors::New("operation error STS: AssumeRoleWithWebIdentity, unreadable XML answer"));
  return doc;
}

class defaultAwsStsClient final : public AwsStsClient {
 public:
  defaultAwsStsClient(std::string region, std::string roleArn, int32_t sessionDuration)
      : region_(std::move(region)), roleArn_(std::move(roleArn)), sessionDuration_(sessionDuration) {}

  Result<AwsCredentials> ExchangeWebIdentityTokenForTempAwsCredentials(
      const Context& ctx, const std::string& webIdentityToken, const std::string& roleSessionName) const override {
    // The fields are given by position, so this list must follow the order of
    // AssumeRoleWithWebIdentityInput; four of them are strings and a swap would still compile.
    auto creds = AssumeRoleWithWebIdentity(ctx, {region_, roleArn_, roleSessionName, webIdentityToken, sessionDuration_});
    if (!creds) return Unexpected(Errorf("error assuming iam role: %w", creds.error()));
    return creds;
  }

 private:
  std::string region_;
  std::string roleArn_;
  int32_t sessionDuration_;
};

class defaultAwsStsClientCreator final : public AwsStsClientCreator {
 public:
  explicit defaultAwsStsClientCreator(std::shared_ptr<const oauth2::IntegrationRenderer> renderer)
      : integrationRenderer_(std::move(renderer)) {}

  Result<std::shared_ptr<const AwsStsClient>> Create(const store::GUID& integration) const override {
    // Rendering happens once per Create, so a client keeps the settings of that moment and a
    // changed integration needs a new client.
    HY_TRY_ASSIGN(oauth2::OAuthTemplateRender r, integrationRenderer_->Render(integration));
    return std::make_shared<const defaultAwsStsClient>(r.AwsStsRegion, r.AwsRoleArn,
                                                       static_cast<int32_t>(r.AwsSessionDuration));
  }

 private:
  std::shared_ptr<const oauth2::IntegrationRenderer> integrationRenderer_;
};

}  // namespace

std::string AwsCredentials::MarshalJSON() const {
  // Written by hand so that the keys keep this order; every value passes through AppendJSONString,
  // which supplies the quotes.
  std::string out = "{\"accessKeyId\":";
  util::AppendJSONString(out, AccessKeyId);
  out += ",\"secretAccessKey\":";
  util::AppendJSONString(out, SecretAccessKey);
  out += ",\"sessionToken\":";
  util::AppendJSONString(out, SessionToken);
  out += ",\"expiration\":";
  util::AppendJSONString(out, util::FormatTime(Expiration, util::kRFC3339Nano, true));
  out += "}";
  return out;
}

std::string STSEndpoint(std::string_view region) {
  // The setting for STS alone is tried before the general one. A value found is returned as the
  // whole URL and the region is then ignored.
  for (const char* name : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
    if (std::string v = envOr(name); !v.empty()) return v;
  }
  if (region.empty()) return "https://sts.amazonaws.com/";
  return Sprintf("https://sts.%s.amazonaws.com/", region);
}

Result<AwsCredentials> AssumeRoleWithWebIdentity(const Context& ctx, const AssumeRoleWithWebIdentityInput& in) {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = STSEndpoint(in.Region);
  req.Ctx = ctx;
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // The request carries no AWS signature, because the web identity token in the form is what
  // proves the caller. EncodeQuery takes a list of values per key, hence the inner braces.
  req.Body = util::EncodeQuery({{"Action", {"AssumeRoleWithWebIdentity"}},
                                {"Version", {"2011-06-15"}},
                                {"RoleArn", {in.RoleArn}},
                                {"RoleSessionName", {in.RoleSessionName}},
                                {"WebIdentityToken", {in.WebIdentityToken}},
                                {"DurationSeconds", {std::to_string(in.DurationSeconds)}}});
  req.ConnectTimeout = kSTSTimeLimit;
  req.ResponseHeaderTimeout = kSTSTimeLimit;
  req.Timeout = kSTSTimeLimit;
  req.MaxResponseBytes = kSTSMaxResponseBytes;
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  auto body = httpclient::ReadAll(resp->Body(), kSTSMaxResponseBytes);
  // The status is kept and the response closed before the body is checked, so a failed read also
  // leaves it closed.
  const int status = resp->Status;
  resp->Close();
  if (!body) return Unexpected(body.error());
  // Parsing comes before the status check because a refusal carries its code and message in XML
  // too. An error answer that is not XML is therefore reported as unreadable, without its status.
  HY_TRY_ASSIGN(docPtr doc, parseXML(*body));
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (status < 200 || status > 299) {
    // Missing elements must not hide the refusal, so each has a substitute: a 403 without a Code
    // element reads "StatusCode: 403" and "UnknownError".
    return Unexpected(errors::New(Sprintf(
        "operation error STS: AssumeRoleWithWebIdentity, https response error StatusCode: %d, RequestID: %s, %s: %s",
        status, findText(root, "RequestId").value_or(""), findText(root, "Code").value_or("UnknownError"),
        findText(root, "Message").value_or(""))));
  }
  AwsCredentials c;
  auto id = findText(root, "AccessKeyId");
  auto secret = findText(root, "SecretAccessKey");
  auto session = findText(root, "SessionToken");
  auto expiration = findText(root, "Expiration");
  // Asks only whether the elements are present; an empty one counts as present.
  if (!id || !secret || !session || !expiration) {
    return Unexpected(errors::New("operation error STS: AssumeRoleWithWebIdentity, answer without credentials"));
  }
  // The one value that can still fail is converted first; the strings are moved out after it.
  HY_TRY_ASSIGN(c.Expiration, util::ParseTime(util::kRFC3339, *expiration));
  c.AccessKeyId = std::move(*id);
  c.SecretAccessKey = std::move(*secret);
  c.SessionToken = std::move(*session);
  return c;
}

std::shared_ptr<const AwsStsClientCreator> NewDefaultAwsStsClientCreator(
    std::shared_ptr<const oauth2::IntegrationRenderer> renderer) {
  return std::make_shared<const defaultAwsStsClientCreator>(std::move(renderer));
}

}  // namespace halyard::auth::aws
