// The content record in its own JSON form, as the unversioned endpoints
// read it from request bodies and write it in their answers: one member per
// field with a JSON name, in declaration order.
#pragma once

#include <string>
#include <string_view>

#include "store/app_record.h"
#include "util/errors.h"

namespace halyard::api::apps::v0 {

// The record's JSON; modes and build states as numbers, times in RFC 3339.
std::string AppRecordJSON(const store::AppRecord& app);

// Decodes a JSON object into app: members absent or null leave their field
// as it is, unknown members are ignored, and a member of the wrong kind
// fails naming the member.
[[nodiscard]] Status DecodeAppRecord(std::string_view json, store::AppRecord& app);

}  // namespace halyard::api::apps::v0
