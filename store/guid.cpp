#include "store/guid.h"

#include <pthread.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstring>

#include "util/fmt.h"
#include "util/json.h"
#include "util/random.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

std::atomic<bool> binaryGUID{false};

// GUIDs take their random bytes from a stock per thread, filled 256 ids at
// a time: a system call for every request's id costs more than the rest of
// making it, and one for every sixteen still showed in a proxied request's
// profile. A fork empties every stock, so a child never hands out
// ids its parent also does. Bytes are wiped once taken.
constexpr size_t kStockBytes = 4096;
std::atomic<uint64_t> forkGeneration{0};

struct randomStock {
  std::array<uint8_t, kStockBytes> bytes{};
  size_t used = kStockBytes;
  uint64_t generation = 0;
};

void takeRandom16(uint8_t* out) {
  static const int registered =
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  (void)registered;
  thread_local randomStock stock;
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (stock.used + 16 > kStockBytes || stock.generation != generation) {
    auto b = util::CryptoRandomBytes(kStockBytes);
    if (!b) zqlog::Fatalf("cannot generate a GUID: the system's random source failed");
    std::memcpy(stock.bytes.data(), b->data(), kStockBytes);
    explicit_bzero(b->data(), b->size());
    stock.used = 0;
    stock.generation = generation;
  }
  std::memcpy(out, stock.bytes.data() + stock.used, 16);
  explicit_bzero(stock.bytes.data() + stock.used, 16);
  stock.used += 16;
}

// Each byte's value as a hex digit, -1 for any other: content paths and hit
// records carry a GUID, so every request decodes one or two, and a look-up
// per digit costs a third of the comparisons it replaces.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; c++) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// The 16 bytes whose two digits start at each of at's places in text.
Result<GUID> decodeAt(std::string_view text, const std::array<uint8_t, 16>& at) {
  std::array<uint8_t, 16> b{};
  int bad = 0;
  for (size_t i = 0; i < 16; i++) {
    const int hi = kHexValues[static_cast<unsigned char>(text[at[i]])];
    const int lo = kHexValues[static_cast<unsigned char>(text[at[i] + 1])];
    bad |= hi | lo;
    b[i] = static_cast<uint8_t>((hi << 4) | (lo & 15));
  }
  if (bad < 0) return Unexpected(ErrInvalidFormat);
  return GUID(b);
}

Result<GUID> DecodeHex32(std::string_view hex) {
  static constexpr std::array<uint8_t, 16> kPlain = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
  return decodeAt(hex, kPlain);
}

Result<GUID> DecodeCanonical(std::string_view t) {
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
    return Unexpected(Errorf("%w %q", ErrIncorrectFormatInString, std::string(t)));
  }
  // The digits around the four dashes; a dash anywhere else is no digit.
  static constexpr std::array<uint8_t, 16> kCanonical = {0,  2,  4,  6,  9,  11, 14, 16,
                                                         19, 21, 24, 26, 28, 30, 32, 34};
  return decodeAt(t, kCanonical);
}

Result<GUID> DecodePlain(std::string_view t) {
  if (t.size() == 32) return DecodeHex32(t);
  if (t.size() == 36) return DecodeCanonical(t);
  return Unexpected(Errorf("%w %d in string %q", ErrIncorrectLength, static_cast<int>(t.size()), std::string(t)));
}

}  // namespace

void ForceBinaryGUID() { binaryGUID.store(true); }
void ForceTextGUID() { binaryGUID.store(false); }
bool BinaryGUID() { return binaryGUID.load(); }

std::array<char, 36> GUID::Text() const {
  // Both digits of a byte from one table, each at its fixed place: every
  // request's correlation id is written here, and a test for the dashes at
  // every byte cost more than the digits.
  static constexpr auto kDigits = [] {
    constexpr char hex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t{};
    for (size_t b = 0; b < 256; b++) t[b] = {hex[b >> 4], hex[b & 15]};
    return t;
  }();
  static constexpr std::array<uint8_t, 16> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<char, 36> out;
  out[8] = out[13] = out[18] = out[23] = '-';
  for (size_t i = 0; i < 16; i++) std::memcpy(out.data() + kAt[i], kDigits[b_[i]].data(), 2);
  return out;
}

std::string GUID::String() const {
  const std::array<char, 36> text = Text();
  return std::string(text.data(), text.size());
}

bool GUID::IsNil() const { return *this == NilGUID; }

bool GUID::IsRFC4122v4() const { return (b_[6] >> 4) == 4 && (b_[8] & 0xc0) == 0x80; }

Result<SqlValue> GUID::Value() const {
  if (BinaryGUID()) return SqlValue::Blob(std::string(reinterpret_cast<const char*>(b_.data()), b_.size()));
  return SqlValue::Text(String());
}

void GUID::SetValue(SqlValue& v) const {
  if (BinaryGUID()) {
    v.SetBlob(std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()));
    return;
  }
  const std::array<char, 36> text = Text();
  v.SetText(std::string_view(text.data(), text.size()));
}

Status GUID::Scan(const SqlValue& v) {
  if (v.kind() == SqlValue::Kind::Blob && v.AsText().size() == 16) {
    std::memcpy(b_.data(), v.AsText().data(), 16);
    return Ok();
  }
  if (v.kind() == SqlValue::Kind::Text || v.kind() == SqlValue::Kind::Blob) {
    HY_TRY_ASSIGN(*this, GUIDFromString(v.AsText()));
    return Ok();
  }
  return Unexpected(Errorf("%w %s to UUID", ErrCannotConvert, v.TypeName()));
}

std::string GUID::MarshalJSON() const { return "\"" + String() + "\""; }

Status GUID::UnmarshalJSON(std::string_view json) {
  if (json == "null") return Ok();
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return Unexpected(errors::New("json: cannot unmarshal non-string into Go value of type uuid.UUID"));
  }
  HY_TRY_ASSIGN(*this, GUIDFromString(json.substr(1, json.size() - 2)));
  return Ok();
}

GUID NewGUID() {
  std::array<uint8_t, 16> bytes{};
  takeRandom16(bytes.data());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return GUID(bytes);
}

Result<GUID> GUIDFromString(std::string_view t) {
  switch (t.size()) {
    case 32:
      return DecodeHex32(t);
    case 36:
      return DecodeCanonical(t);
    case 34:
    case 38:
      if (t.front() != '{' || t.back() != '}') {
        return Unexpected(Errorf("%w %q", ErrIncorrectFormatInString, std::string(t)));
      }
      return DecodePlain(t.substr(1, t.size() - 2));
    case 41:
    case 45:
      if (t.substr(0, 9) != "urn:uuid:") {
        return Unexpected(Errorf("%w %q", ErrIncorrectFormatInString, std::string(t.substr(0, 9))));
      }
      return DecodePlain(t.substr(9));
    default:
      return Unexpected(Errorf("%w %d in string %q", ErrIncorrectLength, static_cast<int>(t.size()), std::string(t)));
  }
}

GUID GUIDFromStringOrNil(std::string_view text) {
  auto g = GUIDFromString(text);
  return g ? *g : NilGUID;
}

bool IsEmptyGuid(const GUID& g) { return g.IsNil() || (g.Bytes()[8] & 0xe0) == 0xe0; }

Result<SqlValue> NullGUID::Value() const {
  if (!Valid) return SqlValue::Null();
  return GUID.Value();
}

Status NullGUID::Scan(const SqlValue& v) {
  if (v.IsNull()) {
    *this = NullGUID{};
    return Ok();
  }
  Valid = true;
  return GUID.Scan(v);
}

std::string NullGUID::MarshalJSON() const { return Valid ? GUID.MarshalJSON() : "null"; }

Status NullGUID::UnmarshalJSON(std::string_view json) {
  if (json == "null") {
    *this = NullGUID{};
    return Ok();
  }
  std::string_view text = json;
  if (!text.empty() && text.front() == '"') text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
  auto g = GUIDFromString(text);
  if (!g) return Unexpected(g.error());
  GUID = *g;
  Valid = true;
  return Ok();
}

NullGUID NullGUIDFromString(std::string_view text) {
  auto g = GUIDFromString(text);
  if (!g || g->IsNil()) return NullGUID{};
  return NullGUID{*g, true};
}

NullGUID NullGUIDFromGUID(const GUID& g) { return NullGUID{g, !g.IsNil()}; }

}  // namespace halyard::store
