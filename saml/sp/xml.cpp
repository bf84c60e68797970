/*
 * Parses outside XML into a tree the caller owns, and provides the small lookups that read it.
 * ParseXML puts its own handlers into the parser context before reading, and refuseDoctype reports
 * back to it through the context's _private field. The lookups return strings as copies, but the
 * node pointers still belong to the document and end with it.
 */
#include "saml/sp/xml.h"

#include <ctime>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "util/text_helpers.h"

namespace halyard::saml::sp {

namespace {

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// A DOCTYPE stops the parse at once: nothing it declares is ever read.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  ctxt->_private = ctxt;  // marks the refusal
  xmlStopParser(ctxt);
}

void quiet(void*, const char*, ...) {}

}  // namespace

Result<XMLDoc> ParseXML(std::string_view data) {
  // The length is passed to libxml2 as an int, so a larger size would not survive the cast.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return Unexpected(errors::New("XML document too large"));
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Unexpected(errors::New("cannot allocate an XML parser"));
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->externalSubset = refuseDoctype;
  ctxt->sax->error = quiet;
  ctxt->sax->warning = quiet;
  ctxt->_private = nullptr;
  // No XML_PARSE_NOENT or XML_PARSE_DTDLOAD: entities stay unexpanded and
  // no outside DTD is read; NONET forbids every fetch.
  XMLDoc doc(xmlCtxtReadMemory(ctxt.get(), data.data(), static_cast<int>(data.size()), "response.xml", nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
  // Tested before wellFormed, because a parse stopped at a DOCTYPE would otherwise be reported as
  // merely malformed.
  if (ctxt->_private != nullptr) return Unexpected(errors::New("XML document type declarations are not allowed"));
  if (!doc || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string msg(e != nullptr && e->message != nullptr ? util::TrimSpace(e->message) : "malformed XML");
    return Unexpected(errors::New(msg));
  }
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return Unexpected(errors::New("XML document type declarations are not allowed"));
  }
  if (xmlDocGetRootElement(doc.get()) == nullptr) return Unexpected(errors::New("XML document has no root element"));
  return doc;
}

bool IsElement(const xmlNode* node, std::string_view ns, std::string_view name) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return false;
  if (name != reinterpret_cast<const char*>(node->name)) return false;
  // Prefixes play no part in the match; a node without a namespace matches just an empty ns.
  const char* href = node->ns != nullptr ? reinterpret_cast<const char*>(node->ns->href) : "";
  return ns == href;
}

std::vector<xmlNode*> ChildElements(const xmlNode* node, std::string_view ns, std::string_view name) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (IsElement(c, ns, name)) out.push_back(c);
  }
  return out;
}

std::string Attribute(const xmlNode* node, const char* name) {
  // Copied because libxml2's string must be released with xmlFree. An absent and an empty
  // attribute look alike here; callers that care ask xmlHasProp.
  xmlChar* v = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string Text(const xmlNode* node) {
  // Joins the text of all descendants: an element holding x and a child element that holds y gives
  // "xy".
  xmlChar* v = xmlNodeGetContent(node);
  if (v == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string EscapeXML(std::string_view s) {
  std::string out;
  // Each input character is looked at once, so the ampersand of an added entity is not escaped
  // again; input that is already escaped is.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatXMLTime(std::chrono::sys_seconds t) {
  // A 64-bit count of seconds reaches far beyond 2262, where a 64-bit count of nanoseconds ends.
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace halyard::saml::sp
