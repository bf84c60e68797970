/*
 * Turns one field at a time into text for the record walk declared in the header. A path and a
 * value become one checked line, a Value whose kind is known only at run time is sorted into a
 * line or an error, and small helpers build paths and messages.
 */
#include "util/dcf.h"

#include "util/fmt.h"

namespace halyard::util::dcf_internal {

Status WriteLine(io::Writer& w, std::string_view path, const Value& v) {
  // The whole line is built and checked before the write, so a rejected field leaves no partial
  // output, and a line feed in the path fails too.
  std::string line = Sprintf("%s: %v", path, v);
  // R would read a second line as a new field.
  if (line.find('\n') != std::string::npos) {
    return Unexpected(Errorf("can't encode field %s", path));
  }
  // Added only after the check, which would otherwise reject every line.
  line.push_back('\n');
  io::IOResult r = w.Write(line);
  if (r.err) {
    return Unexpected(*r.err);
  }
  return Ok();
}

Status WriteAny(io::Writer& w, std::string_view path, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float:
    case Value::Kind::String:
    case Value::Kind::Duration:
    case Value::Kind::Object:
      return WriteLine(w, path, v);
    case Value::Kind::Bytes:
    case Value::Kind::List:
      return Unexpected(Unsupported(path, "slice"));
    case Value::Kind::Map:
      return Unexpected(Unsupported(path, "map"));
    case Value::Kind::Error:
      return Unexpected(Unsupported(path, "ptr"));
    // An absent value has no concrete kind to name, so it is reported as "interface" below.
    case Value::Kind::Nil:
      break;
  }
  return Unexpected(Unsupported(path, "interface"));
}

Error Unsupported(std::string_view path, std::string_view kind) {
  return Errorf("Cannot encode %s with type %s as DCF", path, kind);
}

Error NotARecord(std::string_view kind) { return Errorf("cannot encode non-struct type %s", kind); }

std::string ChildPath(std::string_view parent, std::string_view child) {
  // An empty child keeps the parent's path, which is how embedded records merge: "" and "Inner"
  // give "Inner", while "Outer" and "Inner" give "Outer.Inner".
  if (child.empty()) return std::string(parent);
  if (parent.empty()) return std::string(child);
  return Sprintf("%s.%s", parent, child);
}

bool IsExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

}  // namespace halyard::util::dcf_internal
