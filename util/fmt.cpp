/*
 * Renders Go-style format strings, floats, quoted text and durations into std::string. doPrintf
 * walks the format once, parses flags, width and precision into a Spec, takes operands in order or
 * by [n], and hands them to Printer::printValue, which picks a formatter by kind and verb and
 * appends to one buffer. Mistakes in the format become marker text such as %!(NOVERB) in the
 * output rather than failures. Float verbs go through FormatFloat, which lays out decimal or
 * hexadecimal digits. ParseDuration and GoUnquote go the other way, from text to value, and report
 * bad input through Result.
 */
#include "util/fmt.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "util/utf8.h"

namespace halyard {
namespace {

using util::DecodeRune;
using util::AppendRune;
using util::RuneCount;
using util::kRuneError;

// The flags, width and precision of one verb.
struct Spec {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  // On numbers this puts a space where a plus sign would stand; on %x of text it separates the
  // bytes.
  bool space = false;
  bool zero = false;
  // %#v: Go moves # off the verb, where it asks for Go syntax rather than an
  // alternate form.
  bool sharpV = false;
  bool widPresent = false;
  // Kept apart from prec because 0 is a meaningful precision: %.0f prints no decimals, while %f
  // falls back to six.
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

// The methods append to buf, so printValue can nest inside lists, maps and badVerb without joining
// strings. The Spec travels as a parameter and is copied before a flag is changed, so printing one
// element cannot alter the flags of the next.
class Printer {
 public:
  std::string buf;

  // Width counts code points, not bytes: "é" at width 3 gets two fill characters although it takes
  // two bytes. Text wider than the field is written whole. The right side is filled with spaces
  // only, since zeros there would change a number's value.
  void pad(std::string_view s, const Spec& f) {
    if (!f.widPresent || f.wid == 0) {
      buf.append(s);
      return;
    }
    int width = f.wid - static_cast<int>(RuneCount(s));
    if (width <= 0) {
      buf.append(s);
      return;
    }
    if (!f.minus) {
      buf.append(static_cast<size_t>(width), f.zero ? '0' : ' ');
      buf.append(s);
    } else {
      buf.append(s);
      buf.append(static_cast<size_t>(width), ' ');
    }
  }

  void writePadding(int n, const Spec& f) {
    if (n > 0) buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }

  // Go's fmtInteger.
  void fmtInteger(uint64_t u, int base, bool isSigned, char verb, bool upper, Spec f) {
    bool negative = isSigned && static_cast<int64_t>(u) < 0;
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has
    // no signed form.
    if (negative) u = ~u + 1;
    int prec = 0;
    if (f.precPresent) {
      prec = f.prec;
      // An explicit precision of 0 prints the value 0 as no digits at all, leaving just the width
      // in spaces.
      if (prec == 0 && u == 0) {
        Spec g = f;
        g.zero = false;
        writePadding(f.wid, g);
        return;
      }
    } else if (f.zero && !f.minus && f.widPresent) {
      // Zero fill is turned into a minimum digit count, so that the zeros land after the sign.
      // %06d of -42 gives prec 5, digits 00042 and then the sign: -00042. A base prefix is not
      // deducted, so %#06x of 255 gives 0x0000ff, eight characters wide.
      prec = f.wid;
      if (negative || f.plus || f.space) prec--;
    }
    const char* digits = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
    // num is built backwards, lowest digit first. Anything meant to stand in front, such as zeros,
    // prefix and sign, is therefore pushed later, and "0x" goes in as 'x' and then '0'.
    std::string num;
    if (u == 0) {
      num = "0";
    } else {
      while (u > 0) {
        num.push_back(digits[u % static_cast<uint64_t>(base)]);
        u /= static_cast<uint64_t>(base);
      }
    }
    while (static_cast<int>(num.size()) < prec) num.push_back('0');
    if (f.sharp) {
      switch (base) {
        case 2:
          num.push_back('b');
          num.push_back('0');
          break;
        case 8:
          // back() is the leading digit here, so a number already padded with a zero gets no
          // second one.
          if (num.back() != '0') num.push_back('0');
          break;
        case 16:
          num.push_back(digits[16]);
          num.push_back('0');
          break;
        default:
          break;
      }
    }
    // %O carries the 0o prefix with or without the # flag: 8 prints as 0o10.
    if (verb == 'O') {
      num.push_back('o');
      num.push_back('0');
    }
    if (negative) {
      num.push_back('-');
    } else if (f.plus) {
      num.push_back('+');
    } else if (f.space) {
      num.push_back(' ');
    }
    std::string out(num.rbegin(), num.rend());
    Spec g = f;
    // Zeros were already added as digits above; leaving the flag set would let pad put more of
    // them in front of the sign.
    g.zero = false;
    pad(out, g);
  }

  // Go's fmt0x64: hexadecimal with or without the 0x prefix.
  void fmt0x64(uint64_t u, bool leading0x, const Spec& f) {
    Spec g = f;
    // The # flag was cleared when %#v was parsed, so the prefix has to be asked for again here.
    g.sharp = leading0x;
    fmtInteger(u, 16, false, 'v', false, g);
  }

  void fmtFloat(double v, int bits, char verb, int prec, const Spec& f) {
    std::string num = FormatFloat(v, verb, prec, bits);
    // From here on num[0] is a sign or a space, so the checks below can look at num[1] and
    // sharpFloat can start at index 1. A plus that was not asked for is cut off again at the end.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    // Infinities and NaN are filled with spaces even under the 0 flag. NaN loses its added sign
    // unless + or space asked for one, while a positive infinity keeps its plus.
    if (num.size() > 1 && (num[1] == 'I' || num[1] == 'N')) {
      Spec g = f;
      g.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      pad(num, g);
      return;
    }
    if (f.sharp && verb != 'b') {
      sharpFloat(num, verb, prec);
    }
    if (f.plus || num[0] != '+') {
      // Zeros must go between sign and digits: %+08.2f of 3.14159 has the five characters +3.14,
      // so the sign is written first, then three zeros, then the rest, giving +0003.14.
      if (f.zero && !f.minus && f.widPresent && f.wid > static_cast<int>(num.size())) {
        buf.push_back(num[0]);
        writePadding(f.wid - static_cast<int>(num.size()), f);
        buf.append(num, 1);
        return;
      }
      pad(num, f);
      return;
    }
    pad(std::string_view(num).substr(1), f);
  }

  // The # flag on floats: always a decimal point; %g keeps trailing zeros.
  // Go counts every character after the first nonzero one as a digit, the
  // "x" of a hexadecimal mantissa included, and gives %X no digits to fill.
  static void sharpFloat(std::string& num, char verb, int prec) {
    // digits is how many significant digits are still owed. For %#g of 1 it starts at 6, the 1
    // takes one, and five zeros follow the added point: 1.00000. For %f and %e it starts at 0, so
    // only a missing point is added.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    const bool hex = verb == 'x' || verb == 'X';
    std::string tail;
    bool sawNonzero = false;
    bool hasPoint = false;
    for (size_t i = 1; i < num.size(); i++) {
      const char c = num[i];
      if (c == '.') {
        hasPoint = true;
        continue;
      }
      // The exponent is set aside so that the point and the zeros go into the mantissa, and is put
      // back at the end. In hexadecimal an 'e' is an ordinary digit, so only 'p' ends the mantissa
      // there.
      if (c == 'p' || c == 'P' || (!hex && (c == 'e' || c == 'E'))) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') sawNonzero = true;
      if (sawNonzero) digits--;
    }
    if (!hasPoint) {
      // A lone 0 has no nonzero digit to start the count, yet it stands for one digit, so %#g of 0
      // gives 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      digits--;
    }
    num += tail;
  }

  void fmtS(std::string_view s, const Spec& f) {
    s = truncate(s, f);
    pad(s, f);
  }

  // Precision on text counts code points, and the cut falls between them: %.2s of "héy" keeps
  // "hé", which is three bytes. The result is a view into s, so s must outlive it.
  static std::string_view truncate(std::string_view s, const Spec& f) {
    if (f.precPresent) {
      size_t i = 0;
      int n = f.prec;
      while (i < s.size()) {
        n--;
        if (n < 0) return s.substr(0, i);
        i += DecodeRune(s.substr(i)).size;
      }
    }
    return s;
  }

  void fmtQ(std::string_view s, const Spec& f) {
    // Cutting before quoting means the precision counts source characters, not the quotes or
    // escapes added afterwards.
    s = truncate(s, f);
    if (f.sharp && canBackquote(s)) {
      std::string q = "`";
      q.append(s);
      q.push_back('`');
      pad(q, f);
      return;
    }
    pad(f.plus ? GoQuoteASCII(s) : GoQuote(s), f);
  }

  // Backquoted text has no escapes, so it must be able to show s exactly. Invalid UTF-8, a
  // backquote, U+FEFF, DEL and control characters other than tab rule it out, newline included,
  // and fmtQ then uses the escaped form.
  static bool canBackquote(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      auto r = DecodeRune(s.substr(i));
      if (r.size == 1 && r.rune == kRuneError) return false;
      if (r.rune == '`' || r.rune == 0xFEFF) return false;
      if (r.rune < ' ' && r.rune != '\t') return false;
      if (r.rune == 0x7F) return false;
      i += r.size;
    }
    return true;
  }

  // %x on texts and bytes.
  void fmtSbx(std::string_view s, const char* digits, const Spec& f) {
    int length = static_cast<int>(s.size());
    // Here the precision counts bytes, unlike in truncate.
    if (f.precPresent && f.prec < length) length = f.prec;
    std::string out;
    for (int i = 0; i < length; i++) {
      if (f.space && i > 0) out.push_back(' ');
      // The prefix is written once for a solid run and again for each byte when spaced: "hi" gives
      // 0x6869 with %#x and 0x68 0x69 with %# x. Index 16 of digits holds the x in the right case.
      if (f.sharp && (f.space || i == 0)) {
        out.push_back('0');
        out.push_back(digits[16]);
      }
      unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
    if (length == 0) {
      // Go pads an empty %x operand with spaces only.
      Spec g = f;
      g.zero = false;
      writePadding(f.wid, g);
      return;
    }
    pad(out, f);
  }

  void fmtC(uint64_t c, const Spec& f) {
    // Negative integers arrive converted to uint64_t, so they exceed the limit too and print as
    // the replacement rune.
    uint32_t r = c > 0x10FFFF ? kRuneError : static_cast<uint32_t>(c);
    std::string s;
    AppendRune(s, r);
    pad(s, f);
  }

  void fmtQc(uint64_t c, const Spec& f) {
    uint32_t r = c > 0x10FFFF ? kRuneError : static_cast<uint32_t>(c);
    std::string s;
    AppendRune(s, r);
    std::string q = util::QuoteRune(r, f.plus);
    pad(q, f);
  }

  void fmtUnicode(uint64_t u, const Spec& f) {
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, "U+%04llX", static_cast<unsigned long long>(u));
    std::string s = tmp;
    // The digits have a minimum of four from the format above; only a larger precision adds more,
    // so %.6U of 65 gives U+000041.
    if (f.precPresent && f.prec > 4) {
      std::string hex = s.substr(2);
      while (static_cast<int>(hex.size()) < f.prec) hex.insert(hex.begin(), '0');
      s = "U+" + hex;
    }
    if (f.sharp && u <= 0x10FFFF && util::IsPrint(static_cast<uint32_t>(u))) {
      s += " '";
      AppendRune(s, static_cast<uint32_t>(u));
      s += "'";
    }
    Spec g = f;
    // A zero in front of the "U+" would be read as part of the text, so the fill is spaces.
    g.zero = false;
    pad(s, g);
  }

  // Writes the operand into the output as %!verb(type=value), or %!verb(<nil>) for nil. The value
  // is printed with 'v', which printValue accepts for every kind, so this cannot call itself
  // again.
  void badVerb(char verb, const Value& v) {
    buf += "%!";
    buf.push_back(verb);
    buf.push_back('(');
    if (v.IsNil()) {
      buf += "<nil>";
    } else {
      buf += v.TypeName();
      buf.push_back('=');
      Spec plain;
      printValue(v, 'v', plain);
    }
    buf.push_back(')');
  }

  // depth is 0 for an operand and grows inside lists and maps, where Go
  // prints some %#v forms differently (nil, byte slices, errors).
  void printValue(const Value& v, char verb, const Spec& f, int depth = 0) {
    using K = Value::Kind;
    // Handled before the switch so that a list or map prints its own type once instead of the
    // types of its elements.
    if (verb == 'T') {
      fmtS(v.TypeName(), f);
      return;
    }
    switch (v.kind()) {
      case K::Nil:
        // Inside a list or map Go prints nil as it stands, whatever the verb.
        if (depth > 0) {
          buf += f.sharpV ? "interface {}(nil)" : "<nil>";
        } else if (verb == 'v') {
          pad("<nil>", f);
        } else {
          badVerb(verb, v);
        }
        return;
      case K::Bool:
        if (verb == 't' || verb == 'v') {
          pad(v.AsBool() ? "true" : "false", f);
        } else {
          badVerb(verb, v);
        }
        return;
      case K::Int:
        // A char is a uint8.
        printInteger(static_cast<uint64_t>(v.AsInt()), !v.IsChar(), verb, f, v);
        return;
      case K::Uint:
        printInteger(v.AsUint(), false, verb, f, v);
        return;
      case K::Float:
        printFloat(v.AsFloat(), v.Bits(), verb, f, v);
        return;
      case K::String:
        printString(v.AsString(), verb, f, v);
        return;
      case K::Bytes:
        printBytes(v.AsString(), verb, f, v, depth);
        return;
      case K::Error:
        if (verb == 'v' && f.sharpV) {
          // Go syntax of the *errors.errorString behind the error; below the
          // top level Go prints the pointer itself.
          if (depth == 0) {
            buf += "&errors.errorString{s:";
            fmtQ(v.AsError().Message(), f);
            buf.push_back('}');
          } else {
            buf += "(*errors.errorString)(";
            fmt0x64(reinterpret_cast<uintptr_t>(&v.AsError()), true, f);
            buf.push_back(')');
          }
          return;
        }
        // Errors print their message for every text verb, as Go's handleMethods.
        printTextual(v.AsError().Message(), verb, f, v);
        return;
      case K::Duration:
        // %#v shows the nanoseconds, as for any integer type without GoString.
        if (verb == 'd' || (verb == 'v' && f.sharpV)) {
          // The signed path with verb 'v' prints plain decimal; only unsigned values turn into
          // hexadecimal under %#v.
          printInteger(static_cast<uint64_t>(v.AsDuration().ns), true, verb, f, v);
          return;
        }
        printTextual(DurationString(v.AsDuration()), verb, f, v);
        return;
      case K::Object:
        printTextual(v.AsObject().String(), verb, f, v);
        return;
      case K::List: {
        const bool goSyntax = verb == 'v' && f.sharpV;
        if (goSyntax) {
          buf += v.TypeName();
          buf.push_back('{');
        } else {
          buf.push_back('[');
        }
        bool first = true;
        // Verb and Spec go down unchanged, so width and precision apply to each element and not to
        // the list: %3d of 1 and 2 gives [  1   2].
        for (const Value& e : v.AsList()) {
          if (!first) buf += goSyntax ? ", " : " ";
          first = false;
          printValue(e, verb, f, depth + 1);
        }
        buf.push_back(goSyntax ? '}' : ']');
        return;
      }
      case K::Map: {
        const bool goSyntax = verb == 'v' && f.sharpV;
        if (goSyntax) {
          buf += v.TypeName();
          buf.push_back('{');
        } else {
          buf += "map[";
        }
        bool first = true;
        // Keys are texts, so a verb that does not suit text marks each key as bad while the values
        // may still print.
        for (const auto& [k, e] : v.AsMap()) {
          if (!first) buf += goSyntax ? ", " : " ";
          first = false;
          printString(k, verb, f, Value(k));
          buf.push_back(':');
          printValue(e, verb, f, depth + 1);
        }
        buf.push_back(goSyntax ? '}' : ']');
        return;
      }
    }
  }

  // For kinds whose text is computed first. v is passed along just so that badVerb can name the
  // original operand and not the string made from it.
  void printTextual(const std::string& s, char verb, const Spec& f, const Value& v) {
    switch (verb) {
      case 'v':
      case 's':
      case 'x':
      case 'X':
      case 'q':
        printString(s, verb, f, v);
        return;
      default:
        badVerb(verb, v);
    }
  }

  // u holds the raw 64 bits of signed operands as well; isSigned tells fmtInteger whether the top
  // bit is a sign.
  void printInteger(uint64_t u, bool isSigned, char verb, const Spec& f, const Value& v) {
    switch (verb) {
      case 'v':
        if (f.sharpV && !isSigned) {
          fmt0x64(u, true, f);
          return;
        }
        fmtInteger(u, 10, isSigned, verb, false, f);
        return;
      case 'd':
        fmtInteger(u, 10, isSigned, verb, false, f);
        return;
      case 'b':
        fmtInteger(u, 2, isSigned, verb, false, f);
        return;
      case 'o':
      case 'O':
        fmtInteger(u, 8, isSigned, verb, false, f);
        return;
      case 'x':
        fmtInteger(u, 16, isSigned, verb, false, f);
        return;
      case 'X':
        fmtInteger(u, 16, isSigned, verb, true, f);
        return;
      case 'c':
        fmtC(u, f);
        return;
      case 'q':
        fmtQc(u, f);
        return;
      case 'U':
        fmtUnicode(u, f);
        return;
      default:
        badVerb(verb, v);
    }
  }

  void printFloat(double d, int bits, char verb, const Spec& f, const Value& v) {
    switch (verb) {
      case 'v':
        // -1 asks FormatFloat for the shortest digits that read back as the same float, so %v of
        // 0.1 prints 0.1. The %f and %e verbs below default to six decimals instead.
        fmtFloat(d, bits, 'g', f.precPresent ? f.prec : -1, f);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        fmtFloat(d, bits, verb, f.precPresent ? f.prec : -1, f);
        return;
      case 'f':
      case 'e':
      case 'E':
        fmtFloat(d, bits, verb, f.precPresent ? f.prec : 6, f);
        return;
      case 'F':
        fmtFloat(d, bits, 'f', f.precPresent ? f.prec : 6, f);
        return;
      default:
        badVerb(verb, v);
    }
  }

  void printString(const std::string& s, char verb, const Spec& f, const Value& v) {
    switch (verb) {
      case 'v':
        if (f.sharpV) {
          fmtQ(s, f);
        } else {
          fmtS(s, f);
        }
        return;
      case 's':
        fmtS(s, f);
        return;
      case 'x':
        fmtSbx(s, "0123456789abcdefx", f);
        return;
      case 'X':
        fmtSbx(s, "0123456789ABCDEFX", f);
        return;
      case 'q':
        fmtQ(s, f);
        return;
      default:
        badVerb(verb, v);
    }
  }

  // %v and %d show the bytes as a list of numbers, and width applies to each number. depth only
  // selects the type name in Go syntax.
  void printBytes(const std::string& s, char verb, const Spec& f, const Value& v, int depth) {
    switch (verb) {
      case 'v':
      case 'd': {
        if (f.sharpV) {
          // Go names the operand's type []byte and a nested one []uint8.
          buf += depth == 0 ? "[]byte{" : "[]uint8{";
          for (size_t i = 0; i < s.size(); i++) {
            if (i > 0) buf += ", ";
            fmt0x64(static_cast<unsigned char>(s[i]), true, f);
          }
          buf.push_back('}');
          return;
        }
        buf.push_back('[');
        for (size_t i = 0; i < s.size(); i++) {
          if (i > 0) buf.push_back(' ');
          fmtInteger(static_cast<unsigned char>(s[i]), 10, false, verb, false, f);
        }
        buf.push_back(']');
        return;
      }
      default:
        // Every other verb prints bytes as it prints text.
        printString(s, verb, f, v);
    }
  }
};

// Parses a decimal number at s[i..]; returns the value and advances i.
std::optional<int> parseNum(std::string_view s, size_t& i) {
  // nullopt means no digit at i, or a number too large. The limit is tested before each
  // multiplication, which keeps n far below the int limit. On an overlong number i has already
  // moved, so a caller that wants to fall back must pass a copy.
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  int n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (n > 1000000) return std::nullopt;  // absurd widths
    n = n * 10 + (s[i] - '0');
    i++;
  }
  return n;
}

// wrapped keeps the errors given to %w, in the order the format used them; it stays empty unless
// doPrintf runs for VErrorf.
struct Formatted {
  std::string text;
  std::vector<Error> wrapped;
};

Formatted doPrintf(std::string_view format, std::span<const Value> args, bool errorf) {
  Printer p;
  Formatted out;
  size_t argNum = 0;
  // Stays set once any [n] has been seen, unlike goodArgNum, which is reset for each verb. It
  // switches off the check for unused operands, since a format that picks its operands may skip
  // some on purpose.
  bool reordered = false;
  bool goodArgNum = true;
  const size_t end = format.size();
  size_t i = 0;

  // Go's argNumber: an explicit [n] index.
  auto argNumber = [&](size_t& idx) {
    if (idx >= end || format[idx] != '[') return;
    reordered = true;
    size_t j = idx + 1;
    auto n = parseNum(format, j);
    if (!n || j >= end || format[j] != ']') {
      goodArgNum = false;
      // Skip to the closing bracket, if any.
      size_t close = format.find(']', idx);
      idx = close == std::string_view::npos ? end : close + 1;
      return;
    }
    idx = j + 1;
    // Indexes in the format start at 1. A good one moves argNum, and later verbs go on from there:
    // %[2]d %d takes the second operand and then the third.
    if (*n >= 1 && static_cast<size_t>(*n - 1) < args.size()) {
      argNum = static_cast<size_t>(*n - 1);
    } else {
      goodArgNum = false;
    }
  };
  // Fetches the operand for a '*' width or precision. The operand is used up even when it is not
  // an integer or lies beyond a million either way, so the verb after it still takes the following
  // operand.
  auto intFromArg = [&](int& value) -> bool {
    if (argNum >= args.size()) {
      return false;
    }
    const Value& a = args[argNum];
    argNum++;
    if (a.kind() == Value::Kind::Int) {
      value = static_cast<int>(a.AsInt());
      return a.AsInt() >= -1000000 && a.AsInt() <= 1000000;
    }
    if (a.kind() == Value::Kind::Uint) {
      value = static_cast<int>(a.AsUint());
      return a.AsUint() <= 1000000;
    }
    return false;
  };

  while (i < end) {
    goodArgNum = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) p.buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // skip %
    Spec f;
    // Flags.
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // A minus flag wins over zero in either order: here it blocks the zero, and below it
        // clears one already set.
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    // Width.
    argNumber(i);
    if (i < end && format[i] == '*') {
      i++;
      f.widPresent = intFromArg(f.wid);
      if (!f.widPresent) p.buf += "%!(BADWIDTH)";
      // A negative '*' width means left alignment: -5 acts like a minus flag with width 5.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
    } else {
      // parseNum runs on a copy, so when it finds no usable number i stays put and the character
      // is read as the verb.
      size_t j = i;
      if (auto n = parseNum(format, j)) {
        f.wid = *n;
        f.widPresent = true;
        i = j;
      }
    }
    // Precision.
    if (i + 1 <= end && i < end && format[i] == '.') {
      i++;
      argNumber(i);
      if (i < end && format[i] == '*') {
        i++;
        f.precPresent = intFromArg(f.prec);
        if (f.prec < 0) {
          f.prec = 0;
          f.precPresent = false;
        }
        if (!f.precPresent) p.buf += "%!(BADPREC)";
      } else {
        size_t j = i;
        auto n = parseNum(format, j);
        // A point with no digits after it means precision 0, so %.f prints like %.0f.
        f.prec = n ? *n : 0;
        f.precPresent = true;
        i = j;
      }
    }
    argNumber(i);
    if (i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }
    auto r = DecodeRune(format.substr(i));
    i += r.size;
    uint32_t verb = r.rune;
    // Checked before the operand tests because %% uses no operand, and so cannot be reported as
    // missing one.
    if (verb == '%') {
      p.buf.push_back('%');
      continue;
    }
    if (!goodArgNum) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf += "(BADINDEX)";
      continue;
    }
    if (argNum >= args.size()) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf += "(MISSING)";
      continue;
    }
    const Value& arg = args[argNum];
    argNum++;
    // Clearing sharp matters: otherwise %#v would backquote text in fmtQ and add trailing zeros to
    // floats in sharpFloat. Formatters that have a Go syntax look at sharpV instead.
    if (verb == 'v' || verb == 'w') {
      f.sharpV = f.sharp;
      f.sharp = false;
      // + on v only names struct fields; it never signs a number.
      f.plus = false;
    }
    if (verb == 'w') {
      if (errorf && arg.kind() == Value::Kind::Error) {
        // The cause is recorded next to its text, so one format may wrap several errors.
        out.wrapped.push_back(arg.AsError());
        p.printValue(arg, 'v', f);
      } else if (errorf) {
        p.badVerb('w', arg);
      } else {
        // Sprintf has no causes to record; print the operand plainly.
        p.printValue(arg, 'v', f);
      }
      continue;
    }
    // printValue takes the verb as a char, which cannot hold a rune beyond ASCII, so the marker is
    // written here in full.
    if (verb > 0x7F) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf.push_back('(');
      p.buf += arg.TypeName();
      p.buf.push_back('=');
      p.printValue(arg, 'v', Spec{});
      p.buf.push_back(')');
      continue;
    }
    p.printValue(arg, static_cast<char>(verb), f);
  }

  // Operands left over are listed after the text, so a mismatch between format and arguments shows
  // in the output.
  if (!reordered && argNum < args.size()) {
    p.buf += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); k++) {
      if (k > argNum) p.buf += ", ";
      if (args[k].IsNil()) {
        p.buf += "<nil>";
      } else {
        p.buf += args[k].TypeName();
        p.buf.push_back('=');
        p.printValue(args[k], 'v', Spec{});
      }
    }
    p.buf.push_back(')');
  }
  out.text = std::move(p.buf);
  return out;
}

// Decimal digits of v: digits without trailing zeros and the decimal point
// position (value = 0.d1d2d3... * 10^dp).
struct Decimal {
  std::string d;
  int dp = 0;
};

// The 32-bit case converts to float first, so that the digits are the shortest for that type; as a
// double, 0.1f would give many more. 150 comes out of to_chars as 1.5e+02, which becomes digits
// "15" and dp 3. Zero returns no digits and dp 0, which the layout functions expect.
Decimal shortestDigits(double v, int bits) {
  Decimal r;
  if (v == 0) return r;
  char tmp[64];
  std::to_chars_result res;
  if (bits == 32) {
    res = std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v), std::chars_format::scientific);
  } else {
    res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  }
  std::string_view s(tmp, static_cast<size_t>(res.ptr - tmp));
  size_t e = s.find('e');
  for (size_t k = 0; k < e; k++) {
    if (s[k] >= '0' && s[k] <= '9') r.d.push_back(s[k]);
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  r.dp = exp + 1;
  while (!r.d.empty() && r.d.back() == '0') r.d.pop_back();
  return r;
}

// Digits of v rounded to n significant digits (n >= 1).
Decimal roundedDigits(double v, int n) {
  Decimal r;
  if (v == 0) return r;
  std::vector<char> tmp(static_cast<size_t>(n) + 32);
  std::snprintf(tmp.data(), tmp.size(), "%.*e", n - 1, v);
  std::string_view s(tmp.data());
  size_t e = s.find('e');
  for (size_t k = 0; k < e; k++) {
    if (s[k] >= '0' && s[k] <= '9') r.d.push_back(s[k]);
  }
  int exp = std::atoi(s.data() + e + 1);
  r.dp = exp + 1;
  while (!r.d.empty() && r.d.back() == '0') r.d.pop_back();
  return r;
}

std::string fmtE(bool neg, const Decimal& d, int prec, char fmt) {
  std::string out;
  if (neg) out.push_back('-');
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    // Copies the digits available after the first and then fills with zeros: "15" with prec 3
    // gives 1.500. It cuts rather than rounds, so the digits must already be rounded to prec + 1.
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; i++) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.dp - 1;
  if (d.d.empty()) exp = 0;
  char sign = '+';
  if (exp < 0) {
    sign = '-';
    exp = -exp;
  }
  out.push_back(sign);
  // The exponent has at least two digits, as in e+02.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
  return out;
}

// Like fmtE this does not round; its callers pass a prec that covers the digits they have.
std::string fmtF(bool neg, const Decimal& d, int prec) {
  std::string out;
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    int m = std::min(static_cast<int>(d.d.size()), d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; m++) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      // Index of the digit for decimal place i. For 0.05, d is "5" and dp is -1: place 1 maps to
      // -1 and prints 0, place 2 maps to 0 and prints 5.
      int j = d.dp + i - 1;
      char ch = '0';
      if (j >= 0 && j < static_cast<int>(d.d.size())) ch = d.d[static_cast<size_t>(j)];
      out.push_back(ch);
    }
  }
  return out;
}

// The mantissa and binary exponent of a (finite, not negative) float of the
// given width, with value mant * 2^(exp - mantbits), as Go's strconv unpacks it.
struct Unpacked {
  uint64_t mant;
  int exp;
  int mantbits;
};

Unpacked unpack(double a, int bits) {
  uint64_t raw = 0;
  int mantbits = 52, expbits = 11, bias = -1023;
  if (bits == 32) {
    raw = std::bit_cast<uint32_t>(static_cast<float>(a));
    mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    raw = std::bit_cast<uint64_t>(a);
  }
  int exp = static_cast<int>(raw >> mantbits) & ((1 << expbits) - 1);
  uint64_t mant = raw & ((uint64_t{1} << mantbits) - 1);
  // A stored exponent of 0 has no implicit leading 1 and counts as exponent 1; other values get
  // the hidden bit added. 1.0 unpacks to mant 2^52 and exp 0.
  if (exp == 0) {
    exp++;  // subnormal
  } else {
    mant |= uint64_t{1} << mantbits;
  }
  return {mant, exp + bias, mantbits};
}

// Go's %x: -0x1.yyyyp+dd, the leading digit always 1 (subnormals are
// normalised) and at least two exponent digits; precision -1 is shortest.
std::string fmtX(bool neg, double a, int prec, char fmt) {
  // The value alone decides the output, so the float64 form serves float32 too.
  auto [mant, exp, mantbits] = unpack(a, 64);
  // unpack gives zero the subnormal exponent, which would otherwise be printed.
  if (mant == 0) exp = 0;
  // Move the leading 1 (if any) to bit 60.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // Sixty bits lie below the leading 1, that is fifteen hex digits, so from precision 15 up
  // nothing has to be rounded off.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    // extra holds the bits about to be dropped, scaled so that exactly half is 2^59. Or-ing in the
    // lowest kept bit tips a tie upwards only when that bit is odd.
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Round half to even.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding up may carry into the next bit. 1.5 at precision 0 becomes 2, which is brought back
    // to 1 with the exponent raised, giving 0x1p+01.
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;  // drop the leading digit
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    for (; mant != 0; mant <<= 4) out.push_back(hex[(mant >> 60) & 15]);
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; i++, mant <<= 4) out.push_back(hex[(mant >> 60) & 15]);
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// Go's %b: -ddddp±ddd, the decimal mantissa and binary exponent of the
// float's own width.
std::string fmtB(bool neg, double a, int bits) {
  const auto [mant, exp, mantbits] = unpack(a, bits);
  // mant is an integer here, so the exponent is lowered by the mantissa width: a 64-bit 1.0 prints
  // as 4503599627370496p-52.
  const int e = exp - mantbits;
  return (neg ? "-" : "") + std::to_string(mant) + "p" + (e >= 0 ? "+" : "") + std::to_string(e);
}

}  // namespace

// A negative prec asks for the shortest digits that read back the same. Signs are split off first,
// so the helpers work on magnitudes and negative zero keeps its minus. A format letter it does not
// know comes back as '%' and that letter.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  if (bits == 32) a = static_cast<float>(a);
  bool shortest = prec < 0;
  if (fmt == 'f' && !shortest) {
    // A double has at most 309 digits before the point, so 400 extra characters hold them with the
    // point and the terminator.
    std::vector<char> tmp(static_cast<size_t>(prec) + 400);
    std::snprintf(tmp.data(), tmp.size(), "%.*f", prec, a);
    return (neg ? "-" : "") + std::string(tmp.data());
  }
  if (fmt == 'x' || fmt == 'X') return fmtX(neg, a, prec, fmt);
  if (fmt == 'b') return fmtB(neg, a, bits);
  Decimal d;
  if (shortest) {
    d = shortestDigits(a, bits);
    switch (fmt) {
      case 'e':
      case 'E':
        // In shortest mode prec is derived from the digits found, so the layout shows them and
        // adds nothing: "15" needs one decimal in e form.
        prec = std::max(static_cast<int>(d.d.size()) - 1, 0);
        break;
      case 'f':
        prec = std::max(static_cast<int>(d.d.size()) - d.dp, 0);
        break;
      default:
        prec = static_cast<int>(d.d.size());
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        d = roundedDigits(a, prec + 1);
        break;
      default:
        // For g the precision counts significant digits, and there has to be at least one.
        if (prec == 0) prec = 1;
        d = roundedDigits(a, prec);
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      return fmtE(neg, d, prec, fmt);
    case 'f':
      return fmtF(neg, d, prec);
    case 'g':
    case 'G': {
      int nd = static_cast<int>(d.d.size());
      int eprec = prec;
      // Trailing zeros were stripped, so when the digits cover the whole integer part the limit
      // drops to their count. The shortest form uses 6 instead: 123456 has exponent 5 and prints
      // in full, while 1000000 has exponent 6 and prints as 1e+06.
      if (eprec > nd && nd >= d.dp) eprec = nd;
      if (shortest) eprec = 6;
      // Zero has no digits and a decimal point at 0, so -1 here, as in Go.
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        // The letter arithmetic turns g into e and G into E.
        return fmtE(neg, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
      }
      // Lowering prec to the digit count keeps trailing zeros out: 1.5 at precision 10 has nd 2
      // and dp 1, so one decimal is printed.
      if (prec > d.dp) prec = nd;
      return fmtF(neg, d, std::max(prec - d.dp, 0));
    }
    default:
      return std::string("%") + fmt;
  }
}

std::string VSprintf(std::string_view format, std::span<const Value> args) {
  return doPrintf(format, args, false).text;
}

// A space goes between two neighbours only when neither is a string, so 1, 2, "a", 3 gives "1
// 2a3".
std::string VSprint(std::span<const Value> args) {
  std::string out;
  bool prevString = false;
  for (size_t i = 0; i < args.size(); i++) {
    bool isString = args[i].kind() == Value::Kind::String;
    if (i > 0 && !isString && !prevString) out.push_back(' ');
    out += args[i].String();
    prevString = isString;
  }
  return out;
}

Error VErrorf(std::string_view format, std::span<const Value> args) {
  Formatted f = doPrintf(format, args, true);
  return Error(std::move(f.text), std::move(f.wrapped));
}

std::string GoQuote(std::string_view s) { return util::Quote(s, '"', false); }
std::string GoQuoteASCII(std::string_view s) { return util::Quote(s, '"', true); }

// Takes the literal with its quotes, which must match at both ends. Errors return at once, so no
// partly decoded text gets out.
Result<std::string> GoUnquote(std::string_view s) {
  static const Error errSyntax = errors::New("invalid syntax");
  if (s.size() < 2) return Unexpected(errSyntax);
  char q = s.front();
  if (q != s.back()) return Unexpected(errSyntax);
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return Unexpected(errSyntax);
    std::string out;
    for (char c : body) {
      // Carriage returns are dropped from raw text, as Go does for its raw string literals.
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (q != '"' && q != '\'') return Unexpected(errSyntax);
  std::string out;
  size_t i = 0;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < body.size()) {
    char c = body[i];
    if (c == q && q == '"') return Unexpected(errSyntax);
    if (c == '\n') return Unexpected(errSyntax);
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    i++;
    if (i >= body.size()) return Unexpected(errSyntax);
    char e = body[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'':
      case '"':
        // Only the quote that encloses the literal may be escaped: \' is an error inside double
        // quotes.
        if (e != q) return Unexpected(errSyntax);
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        if (i + static_cast<size_t>(n) > body.size()) return Unexpected(errSyntax);
        uint32_t v = 0;
        for (int k = 0; k < n; k++) {
          int h = hexval(body[i + static_cast<size_t>(k)]);
          if (h < 0) return Unexpected(errSyntax);
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += static_cast<size_t>(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Surrogate halves and values past U+10FFFF are not valid code points.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return Unexpected(errSyntax);
          AppendRune(out, v);
        }
        break;
      }
      default:
        // Octal escapes need exactly three digits and i is already past the first, so two more
        // must follow. \101 gives 65, and \400 would be 256 and is refused.
        if (e >= '0' && e <= '7') {
          if (i + 2 > body.size()) return Unexpected(errSyntax);
          int v = e - '0';
          for (int k = 0; k < 2; k++) {
            char d = body[i + static_cast<size_t>(k)];
            if (d < '0' || d > '7') return Unexpected(errSyntax);
            v = v * 8 + (d - '0');
          }
          if (v > 255) return Unexpected(errSyntax);
          i += 2;
          out.push_back(static_cast<char>(v));
          break;
        }
        return Unexpected(errSyntax);
    }
  }
  return out;
}

namespace {

// fmtFrac of Go's time package: the fraction of v/10^prec without trailing
// zeros, and v/10^prec.
void fmtFrac(std::string& rev, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
}

void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

// Below one second a single unit is chosen by size, such as 1.5ms; from there on hours, minutes
// and seconds are used. Lower units stay even when zero, so an hour prints as 1h0m0s.
std::string DurationString(Duration d) {
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  std::string rev;  // built backwards, as Go does
  uint64_t u = static_cast<uint64_t>(d.ns);
  bool neg = d.ns < 0;
  // The magnitude is taken in unsigned arithmetic, since the smallest int64 has no positive
  // counterpart.
  if (neg) u = ~u + 1;
  if (u < kSecond) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < kMicro) {
      prec = 0;
      rev.push_back('n');
    } else if (u < kMilli) {
      prec = 3;
      rev += "\xb5\xc2";  // µ reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

// Reads an optional sign and then number and unit pairs, which are added up, so 1h30m and 30m1h
// are equal. orig keeps the whole input for the error messages, because s is consumed along the
// way.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Unexpected(Errorf("time: invalid duration %s", GoQuote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fover = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fover) {
          // Fraction digits beyond what f can hold are read but ignored, since they are too small
          // to matter. An overflow in the integer part is an error instead.
          if (f > (kMax - 1) / 10) {
            fover = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        j++;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    // The unit runs up to the next digit or point, so in "1h-30m" it is "h-", which is then
    // reported as unknown.
    if (k == 0) return Unexpected(Errorf("time: missing unit in duration %s", GoQuote(orig)));
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000ULL;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Unexpected(Errorf("time: unknown unit %s in duration %s", GoQuote(std::string(unitText)), GoQuote(orig)));
    }
    // Tested by division before the product is formed, because the multiplication could wrap
    // around.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, so half of the hour's nanoseconds is added to v. The cast
      // cuts off parts below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration(-static_cast<int64_t>(total));
  // The loop lets a total of exactly 2^63 through, one more than the largest positive int64, so it
  // is refused here.
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace halyard
