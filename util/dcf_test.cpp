/*
 * Encodes small records and compares the complete text or the exact failure message. Each record
 * type lists its members in Fields(), and its default values are chosen so that one encoding
 * exercises several rules. Most cases go through EncodeDCFString; the line feed case keeps its own
 * sink, because it needs the text written before the failure.
 */
#include "util/dcf.h"

#include <gtest/gtest.h>

#include <limits>

namespace halyard::util {
namespace {

struct Server {
  std::string Host;
  int Port = 0;
  bool Enabled = false;
  static constexpr auto Fields() {
    return std::tuple{Field("Host", &Server::Host), Field("Port", &Server::Port), Field("Enabled", &Server::Enabled)};
  }
};

TEST(DCFTest, FieldsInDeclarationOrder) {
  EXPECT_EQ(EncodeDCFString(Server{"127.0.0.1", 3939, true}), "Host: 127.0.0.1\nPort: 3939\nEnabled: true\n");
}

// Holds the limits of the integer widths and floating-point values on both sides of the switch to
// exponent form.
struct Numbers {
  int8_t I8 = -5;
  int64_t I64 = std::numeric_limits<int64_t>::min();
  uint16_t U16 = 65535;
  uint64_t U64 = std::numeric_limits<uint64_t>::max();
  // One million prints as 1e+06, while 123456 in Plain keeps its plain digits.
  double Million = 1e6;
  double Small = 1.5e-05;
  double Half = 0.5;
  double Plain = 123456;
  // Has to print with float precision: the same value widened to double would show as
  // 0.10000000149011612.
  float Tenth = 0.1f;
  // Without a tag an empty string still gets its line, with the space after the colon.
  std::string Empty;
  static constexpr auto Fields() {
    return std::tuple{Field("I8", &Numbers::I8),           Field("I64", &Numbers::I64),
                      Field("U16", &Numbers::U16),         Field("U64", &Numbers::U64),
                      Field("Million", &Numbers::Million), Field("Small", &Numbers::Small),
                      Field("Half", &Numbers::Half),       Field("Plain", &Numbers::Plain),
                      Field("Tenth", &Numbers::Tenth),     Field("Empty", &Numbers::Empty)};
  }
};

TEST(DCFTest, ValuesPrintInTheirDefaultForm) {
  EXPECT_EQ(EncodeDCFString(Numbers{}),
            "I8: -5\nI64: -9223372036854775808\nU16: 65535\nU64: 18446744073709551615\n"
            "Million: 1e+06\nSmall: 1.5e-05\nHalf: 0.5\nPlain: 123456\nTenth: 0.1\nEmpty: \n");
}

struct InnerRec {
  std::string Inner = "in";
  static constexpr auto Fields() { return std::tuple{Field("Inner", &InnerRec::Inner)}; }
};
struct Base {
  std::string FromBase = "b";
  static constexpr auto Fields() { return std::tuple{Field("FromBase", &Base::FromBase)}; }
};
// Calls 7 zero and 0 not, the reverse of a comparison with a default object, so the test can tell
// that the type's own IsZero() is asked. Having no Fields(), it is written through String().
struct Zeroish {
  int v = 0;
  bool IsZero() const { return v == 7; }
  std::string String() const { return "zeroish"; }
};

// Each member stands for one rule of naming or omission. The names that count are those given in
// Fields(), not the C++ member names.
struct Tagged {
  InnerRec Outer;
  Base base;
  // Registered as "base" in lower case, so the whole embedded record is left out and FromBase
  // appears once.
  Base hidden_base;
  std::string skipped = "secret";
  std::string Dash = "dash";
  std::string Opt;
  std::string Opt2 = "x";
  std::string NoComma;
  // 7 is zero by the type's own rule, so "omitzero" drops the field by default.
  Zeroish Custom{7};
  // Its tag ",omitempty" has an empty name, so Inner lands at the top level. The record itself
  // stays, since records never count as empty.
  InnerRec Renamed;
  // Has to stay empty: "omitempty" skips it before its kind is looked at, whereas a filled vector
  // would fail the encoding as a slice.
  std::vector<int> EmptyList;
  static constexpr auto Fields() {
    return std::tuple{Field("Outer", &Tagged::Outer),
                      Embedded("Base", &Tagged::base),
                      Embedded("base", &Tagged::hidden_base),
                      Field("skipped", &Tagged::skipped),
                      Field("Dash", &Tagged::Dash, "-"),
                      Field("Opt", &Tagged::Opt, "opt,omitempty"),
                      Field("Opt2", &Tagged::Opt2, "opt2,omitempty"),
                      Field("NoComma", &Tagged::NoComma, "no_comma"),
                      Field("Custom", &Tagged::Custom, "custom,omitzero"),
                      Field("Renamed", &Tagged::Renamed, ",omitempty"),
                      Field("EmptyList", &Tagged::EmptyList, "list,omitempty")};
  }
};

TEST(DCFTest, NamesTagsAndOmission) {
  // Nested records join names with '.', embedded ones and empty tag names
  // merge into the parent, unexported and "-" fields are absent.
  EXPECT_EQ(EncodeDCFString(Tagged{}), "Outer.Inner: in\nFromBase: b\nopt2: x\nno_comma: \nInner: in\n");
  Tagged shown;
  shown.Opt = "x";
  // 1 is not zero to Zeroish, so the field now appears, with the text of String().
  shown.Custom.v = 1;
  EXPECT_EQ(EncodeDCFString(shown),
            "Outer.Inner: in\nFromBase: b\nopt: x\nopt2: x\nno_comma: \ncustom: zeroish\nInner: in\n");
}

// The bad value sits in the middle, so the test sees both that First was written and that Third
// was never reached.
struct Multiline {
  std::string First = "ok";
  std::string Second = "two\nlines";
  std::string Third = "never";
  static constexpr auto Fields() {
    return std::tuple{Field("First", &Multiline::First), Field("Second", &Multiline::Second),
                      Field("Third", &Multiline::Third)};
  }
};

TEST(DCFTest, LineFeedFailsAfterEarlierLines) {
  dcf_internal::StringSink sink;
  Status s = EncodeDCF(sink, Multiline{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "can't encode field Second");
  EXPECT_EQ(sink.text, "First: ok\n");
}

struct WithList {
  std::vector<std::string> Items{"a"};
  static constexpr auto Fields() { return std::tuple{Field("Items", &WithList::Items)}; }
};
struct WithMap {
  // Left empty on purpose: without "omitempty" a map fails by its type, whatever it holds.
  std::map<std::string, int> Table;
  static constexpr auto Fields() { return std::tuple{Field("Table", &WithMap::Table)}; }
};
struct WithOptional {
  InnerRec Nested;
  // Holds a value and fails all the same, since an optional is never looked into. Nested before it
  // encodes without trouble, so the message names Maybe.
  std::optional<int> Maybe = 1;
  static constexpr auto Fields() {
    return std::tuple{Field("Nested", &WithOptional::Nested), Field("Maybe", &WithOptional::Maybe)};
  }
};
// The kind of Held is known only at run time, so this one record type fails when absent or a list
// and succeeds with a number.
struct WithAny {
  Value Held;
  static constexpr auto Fields() { return std::tuple{Field("Held", &WithAny::Held)}; }
};

// The top-level cases are turned down by their static type, so the null Server pointer is never
// dereferenced.
TEST(DCFTest, KindsOutsideDCFFail) {
  struct Case {
    std::string label;
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {"list", EncodeDCFString(WithList{}), "Cannot encode Items with type slice as DCF"},
      {"map", EncodeDCFString(WithMap{}), "Cannot encode Table with type map as DCF"},
      {"reference", EncodeDCFString(WithOptional{}), "Cannot encode Maybe with type ptr as DCF"},
      {"absent any", EncodeDCFString(WithAny{}), "Cannot encode Held with type interface as DCF"},
      {"any list", EncodeDCFString(WithAny{Value(ValueList{1, 2})}), "Cannot encode Held with type slice as DCF"},
      {"top-level reference", EncodeDCFString(static_cast<const Server*>(nullptr)),
       "cannot encode non-struct type ptr"},
      {"top-level number", EncodeDCFString(3), "cannot encode non-struct type int32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  EXPECT_EQ(EncodeDCFString(WithAny{Value(42)}), "Held: 42\n");
}

}  // namespace
}  // namespace halyard::util
