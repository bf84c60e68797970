/*
 * Turns the raw bytes of a SAML response into a VerifiedAssertion or the error of the first check
 * that fails. VerifyResponse works on one parsed document and changes it on the way: node checks,
 * status and assertion count come first, then the response's signature, decryption in place and
 * the assertion's signature, and only then are issuer, times, audience and attributes read. The
 * order matters: decryption alters what the response's signature covers, and an ID must be
 * registered before a signature that refers to it is checked.
 */
#include "saml/sp/verify.h"

#include <algorithm>
#include <optional>
#include <set>

#include "saml/sp/lasso.h"

#include <xmlsec/keysmngr.h>
#include <xmlsec/xmlenc.h>
#include "saml/sp/sso.h"
#include "saml/sp/xml.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"

namespace halyard::saml::sp {

namespace {

constexpr std::string_view kProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view kAssertion = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr std::string_view kDSig = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

using sys_seconds = std::chrono::sys_seconds;

// Whole seconds, with any fraction cut off: 12:00:00.9 becomes 12:00:00. An absent attribute
// reaches the parser as an empty string, so callers test optional ones with xmlHasProp first.
Result<sys_seconds> samlTime(const xmlNode* node, const char* attr) {
  std::string v = Attribute(node, attr);
  auto t = util::ParseTime(util::kRFC3339Nano, util::TrimSpace(v));
  if (!t) return Unexpected(Errorf("invalid %s %q", attr, v));
  return std::chrono::floor<std::chrono::seconds>(*t);
}

// Comments and processing instructions are refused anywhere: canonical
// XML drops them from the digest, so text split by one would read as
// something the IdP never signed.
Status checkNodes(const xmlNode* node, std::set<std::string>& ids) {
  // One ids set serves the whole walk over siblings and children, so equal IDs collide however far
  // apart they are. A reference such as "#a" must have a single target, or the signature could be
  // checked on one element and the data read from another.
  for (const xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE) {
      return Unexpected(errors::New("response contains XML comments or processing instructions"));
    }
    if (n->type == XML_ENTITY_REF_NODE) return Unexpected(errors::New("response contains entity references"));
    if (n->type != XML_ELEMENT_NODE) continue;
    std::string id = Attribute(n, "ID");
    if (!id.empty() && !ids.insert(id).second) return Unexpected(Errorf("response holds the ID %q more than once", id));
    HY_TRY(checkNodes(n->children, ids));
  }
  return Ok();
}

// Counts at every depth, also inside an assertion already counted: one that holds another gives 2.
// An encrypted one counts as 1 whatever it hides, so the count is taken again after decryption.
size_t countAssertions(const xmlNode* node) {
  size_t n = 0;
  for (const xmlNode* c = node; c != nullptr; c = c->next) {
    if (IsElement(c, kAssertion, "Assertion") || IsElement(c, kAssertion, "EncryptedAssertion")) n++;
    if (c->type == XML_ELEMENT_NODE) n += countAssertions(c->children);
  }
  return n;
}

// Null for none and for several alike, so callers never pick the first of two rival elements.
const xmlNode* onlyChild(const xmlNode* node, std::string_view ns, std::string_view name) {
  auto c = ChildElements(node, ns, name);
  return c.size() == 1 ? c[0] : nullptr;
}

// Without a DTD libxml2 does not know that this attribute is an identifier, and xmlsec could not
// resolve "#a" to the node. xmlAddID keeps its own copy of the value, hence the free.
void registerID(xmlDoc* doc, xmlNode* node) {
  xmlAttr* attr = xmlHasProp(node, BAD_CAST "ID");
  if (attr == nullptr) return;
  xmlChar* value = xmlNodeListGetString(doc, attr->children, 1);
  if (value != nullptr) {
    xmlAddID(nullptr, doc, value, attr);
    xmlFree(value);
  }
}

struct KeysMngrFree {
  void operator()(xmlSecKeysMngr* m) const { xmlSecKeysMngrDestroy(m); }
};
struct EncCtxFree {
  void operator()(xmlSecEncCtx* c) const { xmlSecEncCtxDestroy(c); }
};

constexpr std::string_view kXEnc = "http://www.w3.org/2001/04/xmlenc#";

// Replaces the EncryptedAssertion by the Assertion it holds.
Result<xmlNode*> decryptAssertion(xmlNode* encrypted, const std::string& keyPEM) {
  const xmlNode* data = onlyChild(encrypted, kXEnc, "EncryptedData");
  if (data == nullptr) return Unexpected(errors::New("the encrypted assertion holds no encrypted data"));
  std::unique_ptr<xmlSecKeysMngr, KeysMngrFree> mngr(xmlSecKeysMngrCreate());
  if (!mngr || xmlSecCryptoAppDefaultKeysMngrInit(mngr.get()) < 0) {
    return Unexpected(errors::New("cannot make a key manager"));
  }
  xmlSecKeyPtr key = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(keyPEM.data()),
                                                  static_cast<xmlSecSize>(keyPEM.size()), xmlSecKeyDataFormatPem,
                                                  nullptr, nullptr, nullptr);
  if (key == nullptr) return Unexpected(errors::New("cannot load the SP decryption key"));
  if (xmlSecCryptoAppDefaultKeysMngrAdoptKey(mngr.get(), key) < 0) {
    xmlSecKeyDestroy(key);
    return Unexpected(errors::New("cannot load the SP decryption key"));
  }
  std::unique_ptr<xmlSecEncCtx, EncCtxFree> ctx(xmlSecEncCtxCreate(mngr.get()));
  if (!ctx) return Unexpected(errors::New("cannot make a decryption context"));
  // xmlsec puts the plaintext into the tree only when the encrypted data is typed as an element or
  // content; otherwise resultReplaced stays 0. The lookup below needs it in the tree, so that case
  // is a failure too.
  if (xmlSecEncCtxDecrypt(ctx.get(), const_cast<xmlNode*>(data)) < 0 || ctx->resultReplaced == 0) {
    return Unexpected(errors::New("the assertion could not be decrypted with the SP key"));
  }
  auto inner = ChildElements(encrypted, kAssertion, "Assertion");
  if (inner.size() != 1) return Unexpected(errors::New("the encrypted assertion does not hold one assertion"));
  xmlNode* assertion = inner[0];
  xmlUnlinkNode(assertion);
  xmlReplaceNode(encrypted, assertion);
  xmlFreeNode(encrypted);
  xmlReconciliateNs(assertion->doc, assertion);
  return assertion;
}

struct DSigCtxFree {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};

constexpr std::string_view kRSASHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kSHA1 = "http://www.w3.org/2000/09/xmldsig#sha1";

// The SHA-1 algorithm sig names for its signature or a digest, or empty.
std::string sha1Algorithm(const xmlNode* sig) {
  // The signature method comes first, then the digest of each reference, so an RSA-SHA256
  // signature over a SHA-1 digest is still reported.
  for (const xmlNode* info : ChildElements(sig, kDSig, "SignedInfo")) {
    for (const xmlNode* m : ChildElements(info, kDSig, "SignatureMethod")) {
      if (util::TrimSpace(Attribute(m, "Algorithm")) == kRSASHA1) return std::string(kRSASHA1);
    }
    for (const xmlNode* ref : ChildElements(info, kDSig, "Reference")) {
      for (const xmlNode* d : ChildElements(ref, kDSig, "DigestMethod")) {
        if (util::TrimSpace(Attribute(d, "Algorithm")) == kSHA1) return std::string(kSHA1);
      }
    }
  }
  return "";
}

// Whether sig is a valid signature, by the key of certificate, over the
// element that holds it and nothing else.
bool signatureCovers(xmlNode* sig, const xmlNode* parent, const std::string& certificate, bool allowSHA1) {
  auto der = util::Base64Decode(certificate);
  if (!der) return false;
  std::unique_ptr<xmlSecDSigCtx, DSigCtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return false;
  // The context owns signKey and frees it. With the key set here and no key manager given, a
  // KeyInfo inside the message has no say in which key is used.
  ctx->signKey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(der->data()),
                                              static_cast<xmlSecSize>(der->size()), xmlSecKeyDataFormatCertDer, nullptr,
                                              nullptr, nullptr);
  if (ctx->signKey == nullptr) return false;
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // Only the transforms a SAML signature uses: no XPath, XSLT or outside
  // references, and SHA-1 only when allowed.
  std::vector<xmlSecTransformId> signature = {xmlSecTransformExclC14NId, xmlSecTransformInclC14NId,
                                              xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha512Id};
  std::vector<xmlSecTransformId> reference = {xmlSecTransformExclC14NId, xmlSecTransformInclC14NId,
                                              xmlSecTransformEnvelopedId, xmlSecTransformSha256Id,
                                              xmlSecTransformSha512Id};
  if (allowSHA1) {
    signature.push_back(xmlSecTransformRsaSha1Id);
    reference.push_back(xmlSecTransformSha1Id);
  }
  for (xmlSecTransformId id : signature) {
    if (xmlSecDSigCtxEnableSignatureTransform(ctx.get(), id) < 0) return false;
  }
  for (xmlSecTransformId id : reference) {
    if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), id) < 0) return false;
  }
  // A signature that does not match is no error to xmlSecDSigCtxVerify: it can return 0 and leave
  // the verdict in status, so both are tested.
  if (xmlSecDSigCtxVerify(ctx.get(), sig) < 0 || ctx->status != xmlSecDSigStatusSucceeded) return false;
  if (xmlSecPtrListGetSize(&ctx->signedInfoReferences) != 1) return false;
  auto* ref = static_cast<xmlSecDSigReferenceCtx*>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0));
  // A valid signature may still cover some other element, so the one reference must name the
  // parent. For the ID "_a1" only "#_a1" passes; "#_b2" and an empty URI fail. A parent without an
  // ID gives "#", which the length test refuses.
  std::string want = "#" + Attribute(parent, "ID");
  return ref != nullptr && ref->uri != nullptr && want.size() > 1 && want == reinterpret_cast<const char*>(ref->uri);
}

// Whether node carries a valid enveloped signature of one of the keys; a
// signature that is there but does not verify is an error.
Result<bool> signedByIdP(xmlNode* node, const ResponseChecks& in) {
  // Only direct children count, so the assertion's signature is not taken for the response's.
  // False means unsigned, which the caller accepts if the other element is signed.
  auto sigs = ChildElements(node, kDSig, "Signature");
  if (sigs.empty()) return false;
  if (sigs.size() > 1) return Unexpected(errors::New("an element carries more than one signature"));
  // signatureCovers would refuse SHA-1 too, through its transform lists, but could only return
  // false; testing here gives an error that names the cause and the setting.
  if (std::string sha1 = sha1Algorithm(sigs[0]); !sha1.empty() && !in.AllowSHA1) {
    return Unexpected(Errorf("the signature uses SHA-1 (%s), which is refused unless SAML.AllowSHA1Signatures is on",
                             sha1));
  }
  // One matching key is enough. A certificate that does not decode or load counts as no match, and
  // the next one is tried.
  for (const std::string& c : in.IdPCertificates) {
    if (signatureCovers(sigs[0], node, c, in.AllowSHA1)) return true;
  }
  return Unexpected(errors::New("the signature could not be verified with the identity provider's keys"));
}

// Space around the Issuer is ignored; the rest must match exactly. VerifyResponse passes required
// as false for the response and true for the assertion.
Status checkIssuer(const xmlNode* node, const std::string& want, bool required) {
  const xmlNode* issuer = onlyChild(node, kAssertion, "Issuer");
  if (issuer == nullptr) {
    if (required) return Unexpected(errors::New("the assertion names no issuer"));
    return Ok();
  }
  std::string got(util::TrimSpace(Text(issuer)));
  if (got != want) return Unexpected(Errorf("issuer %q is not the identity provider %q", got, want));
  return Ok();
}

}  // namespace

Result<VerifiedAssertion> VerifyResponse(const ResponseChecks& in, std::string_view xml) {
  HY_TRY(InitLasso());
  HY_TRY_ASSIGN(XMLDoc doc, ParseXML(xml));
  xmlNode* response = xmlDocGetRootElement(doc.get());
  if (!IsElement(response, kProtocol, "Response")) {
    return Unexpected(errors::New("the document is not a SAML response"));
  }
  std::set<std::string> ids;
  HY_TRY(checkNodes(response, ids));

  const xmlNode* status = onlyChild(response, kProtocol, "Status");
  const xmlNode* code = status != nullptr ? onlyChild(status, kProtocol, "StatusCode") : nullptr;
  // A missing or repeated Status or StatusCode leaves the value empty, which is refused. Only the
  // outer code is read, not one nested in it.
  std::string statusValue = code != nullptr ? Attribute(code, "Value") : "";
  if (statusValue != kSuccess) return Unexpected(Errorf("bad status returned: %s", statusValue));

  // One assertion in the whole document: a second one anywhere is how
  // signature wrapping smuggles an unsigned assertion past the signed one.
  size_t count = countAssertions(response->children);
  if (count != 1) return Unexpected(Errorf("the response holds %d assertions, not one", count));
  // The response's signature covers the assertion as sent, so it is
  // checked before decryption changes the document.
  registerID(doc.get(), response);
  HY_TRY_ASSIGN(bool responseSigned, signedByIdP(response, in));

  auto direct = ChildElements(response, kAssertion, "Assertion");
  if (auto encrypted = ChildElements(response, kAssertion, "EncryptedAssertion"); encrypted.size() == 1) {
    if (in.DecryptionKeyPEM.empty()) {
      return Unexpected(errors::New("the assertion is encrypted and this server has no decryption key"));
    }
    HY_TRY_ASSIGN(xmlNode * decrypted, decryptAssertion(encrypted[0], in.DecryptionKeyPEM));
    // What was hidden must pass the same document checks.
    ids.clear();
    // This walk meets the response's own nodes again; had ids not been emptied, each ID seen
    // before decryption would be reported as a duplicate.
    HY_TRY(checkNodes(response, ids));
    if (countAssertions(response->children) != 1) {
      return Unexpected(errors::New("the encrypted assertion holds more than one assertion"));
    }
    direct = {decrypted};
  }
  // The count covers every depth, so a lone assertion placed deeper, for example inside
  // Extensions, gets this far and is refused here.
  if (direct.size() != 1) return Unexpected(errors::New("the assertion is not a child of the response"));
  xmlNode* assertion = direct[0];

  registerID(doc.get(), assertion);
  // Runs even when the response is signed, since a signature that is present must verify. For a
  // decrypted assertion this is the first moment its own signature can be seen.
  HY_TRY_ASSIGN(bool assertionSigned, signedByIdP(assertion, in));
  if (!responseSigned && !assertionSigned) {
    return Unexpected(errors::New("neither the response nor the assertion is signed by the identity provider"));
  }

  HY_TRY(checkIssuer(response, in.IdPEntityID, false));
  HY_TRY(checkIssuer(assertion, in.IdPEntityID, true));
  std::string destination = Attribute(response, "Destination");
  if (xmlHasProp(response, BAD_CAST "Destination") != nullptr && destination != in.ACSURL) {
    return Unexpected(Errorf("the response's destination %q is not %q", destination, in.ACSURL));
  }

  VerifiedAssertion out;
  out.ID = Attribute(assertion, "ID");
  // An assertion with its own signature has an ID by now, as signatureCovers demands one; one
  // covered just by the response's signature may not.
  if (out.ID.empty()) return Unexpected(errors::New("the assertion has no ID"));
  const auto now = std::chrono::floor<std::chrono::seconds>(in.Now);

  const xmlNode* subject = onlyChild(assertion, kAssertion, "Subject");
  if (subject == nullptr) return Unexpected(errors::New("the assertion has no subject"));
  if (const xmlNode* nameID = onlyChild(subject, kAssertion, "NameID")) {
    out.HasNameID = true;
    out.NameID = Text(nameID);
    out.NameIDFormat = Attribute(nameID, "Format");
  }
  auto confirmations = ChildElements(subject, kAssertion, "SubjectConfirmation");
  // Only the first confirmation counts: a bearer confirmation in second place does not help.
  if (confirmations.empty() || Attribute(confirmations[0], "Method") != kBearer) {
    return Unexpected(errors::New("the subject has no bearer confirmation"));
  }
  const xmlNode* data = onlyChild(confirmations[0], kAssertion, "SubjectConfirmationData");
  if (data == nullptr) return Unexpected(errors::New("the bearer confirmation has no data"));
  std::string recipient = Attribute(data, "Recipient");
  if (recipient != in.ACSURL) return Unexpected(Errorf("the recipient %q is not %q", recipient, in.ACSURL));
  HY_TRY_ASSIGN(sys_seconds confirmationEnd, samlTime(data, "NotOnOrAfter"));
  // The skew extends the end: for an end of 12:00:00, 12:00:59 still passes and 12:01:00 does not.
  if (now >= confirmationEnd + kClockSkew) return Unexpected(errors::New("the subject confirmation has expired"));
  if (xmlHasProp(data, BAD_CAST "NotBefore") != nullptr) {
    HY_TRY_ASSIGN(sys_seconds start, samlTime(data, "NotBefore"));
    // The same 60 seconds the other way: for a start of 12:00:00, 11:59:00 passes and 11:58:59
    // does not.
    if (now + kClockSkew < start) return Unexpected(errors::New("the subject confirmation is not yet valid"));
  }
  out.InResponseTo = Attribute(data, "InResponseTo");
  // An absent InResponseTo reads as empty, so it is looked up like any other value; an empty
  // PossibleIDs list refuses every response.
  if (std::find(in.PossibleIDs.begin(), in.PossibleIDs.end(), out.InResponseTo) == in.PossibleIDs.end()) {
    return Unexpected(Errorf("the response answers the unknown request %q", out.InResponseTo));
  }
  out.NotOnOrAfter = confirmationEnd;

  const xmlNode* conditions = onlyChild(assertion, kAssertion, "Conditions");
  if (conditions == nullptr) return Unexpected(errors::New("the assertion has no conditions"));
  if (xmlHasProp(conditions, BAD_CAST "NotBefore") != nullptr) {
    HY_TRY_ASSIGN(sys_seconds start, samlTime(conditions, "NotBefore"));
    if (now + kClockSkew < start) return Unexpected(errors::New("the assertion is not yet valid"));
  }
  if (xmlHasProp(conditions, BAD_CAST "NotOnOrAfter") != nullptr) {
    HY_TRY_ASSIGN(sys_seconds end, samlTime(conditions, "NotOnOrAfter"));
    if (now >= end + kClockSkew) return Unexpected(errors::New("the assertion has expired"));
    // The earlier end is kept, without the skew: a confirmation until 12:05 and conditions until
    // 12:03 give 12:03.
    out.NotOnOrAfter = std::min(out.NotOnOrAfter, end);
  }
  auto restrictions = ChildElements(conditions, kAssertion, "AudienceRestriction");
  if (restrictions.empty()) return Unexpected(errors::New("the assertion names no audience"));
  // Each restriction must name this server, but within one a single matching Audience will do. For
  // the audience B, {A, B} with {B} passes, while {A, B} with {A} fails at the second.
  for (const xmlNode* r : restrictions) {
    bool found = false;
    for (const xmlNode* a : ChildElements(r, kAssertion, "Audience")) {
      found = found || util::TrimSpace(Text(a)) == in.Audience;
    }
    if (!found) return Unexpected(Errorf("the assertion is not meant for %q", in.Audience));
  }

  // Statements are flattened into one list. A repeated Name keeps separate entries, and an
  // attribute without values gives an empty vector.
  for (const xmlNode* statement : ChildElements(assertion, kAssertion, "AttributeStatement")) {
    for (const xmlNode* attr : ChildElements(statement, kAssertion, "Attribute")) {
      std::vector<std::string> values;
      for (const xmlNode* v : ChildElements(attr, kAssertion, "AttributeValue")) values.push_back(Text(v));
      out.Attributes.emplace_back(Attribute(attr, "Name"), std::move(values));
    }
  }
  return out;
}

}  // namespace halyard::saml::sp
