/*
 * Gives a Value its text, through the formatter's %v, and its Go type name, chosen from the kind
 * and the stored width.
 */
#include "util/value.h"

#include "util/fmt.h"

namespace halyard {

std::string Value::String() const { return Sprintf("%v", *this); }

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::Nil:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      // Must come before the width tests: a char also stores 8 bits, and would otherwise be named
      // int8.
      if (char_) return "uint8";
      if (bits_ == 8) return "int8";
      if (bits_ == 16) return "int16";
      // Widths 32 and 64 share this name.
      return "int";
    case Kind::Uint:
      if (bits_ == 8) return "uint8";
      if (bits_ == 16) return "uint16";
      return "uint";
    case Kind::Float:
      return bits_ == 32 ? "float32" : "float64";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::Error:
      return "*errors.errorString";
    case Kind::Duration:
      return "time.Duration";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::Object:
      return obj_->TypeName();
  }
  return "<nil>";
}

}  // namespace halyard
