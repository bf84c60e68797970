// The one way this package reads outside XML (responses, metadata): libxml2
// without network access, entity substitution or DTD loading, and any
// document with a DOCTYPE refused, so entities can neither fetch nor expand.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "util/errors.h"

namespace halyard::saml::sp {

struct XMLDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XMLDoc = std::unique_ptr<xmlDoc, XMLDocFree>;

// The parsed document. "XML document type declarations are not allowed"
// for a DOCTYPE; libxml2's message for malformed text.
[[nodiscard]] Result<XMLDoc> ParseXML(std::string_view data);

// Whether node is an element of that namespace and local name.
bool IsElement(const xmlNode* node, std::string_view ns, std::string_view name);
// The child elements of node with that namespace and local name, in order.
std::vector<xmlNode*> ChildElements(const xmlNode* node, std::string_view ns, std::string_view name);
// The attribute's value, empty when absent.
std::string Attribute(const xmlNode* node, const char* name);
// The text content of node.
std::string Text(const xmlNode* node);

// s with &, <, >, " and ' escaped, for text and attribute values.
std::string EscapeXML(std::string_view s);
// An xs:dateTime in UTC ("2026-01-02T03:04:05Z"), for years past 2262 too.
std::string FormatXMLTime(std::chrono::sys_seconds t);

}  // namespace halyard::saml::sp
