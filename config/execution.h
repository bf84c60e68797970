// Parsing of the Kubernetes annotation settings ("name=value" entries) for
// the execution-model steps of resolution.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::config {

// Annotation entries "name=value" as a map, later names replacing earlier
// ones. Name and value are trimmed; the value may be empty. An entry without
// exactly one "=" gives "invalid annotation: [parts]"; a name that is not a
// Kubernetes qualified name gives "%s is not a valid annotation name: %s"
// with the rule's complaints joined by ";".
[[nodiscard]] Result<std::map<std::string, std::string>> validateAnnotations(const std::vector<std::string>& entries);

// The complaints of the Kubernetes qualified-name rule (label keys) about
// name; empty when it is valid.
std::vector<std::string> QualifiedNameComplaints(std::string_view name);

}  // namespace halyard::config
