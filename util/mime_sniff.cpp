/*
 * Finds a content type by walking an ordered table of signatures and returning the type of the
 * first that matches. An entry holds one of several signature kinds in a variant, and std::visit
 * picks the Match overload for it. The input is cut to the sniffing length and its leading white
 * space counted once, before the walk, so all overloads work on the same view. The plain text
 * entry accepts whatever has no binary control bytes, so an entry placed after it would rarely be
 * reached.
 */
#include "util/mime_sniff.h"

#include <cstdint>
#include <span>
#include <variant>

namespace halyard::util {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// An HTML tag opening: case-insensitive, after leading white space, and
// followed by a blank or '>'.
struct HtmlSig {
  std::string_view pat;
};
// Bytes compared under a mask, optionally after leading white space.
struct MaskedSig {
  // Must be as long as pat, because Match indexes both by pat's length. A 0x00 mask byte paired
  // with a 0x00 pattern byte accepts any value, as for the four bytes after "RIFF".
  std::string_view mask;
  std::string_view pat;
  bool skip_ws;
};
// Bytes the data must begin with; leading white space is not skipped.
struct ExactSig {
  std::string_view sig;
};
// Carries no data: the type alone selects the Match overload.
struct Mp4Sig {};
struct TextSig {};

using Sig = std::variant<HtmlSig, MaskedSig, ExactSig, Mp4Sig, TextSig>;

struct Entry {
  Sig sig;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// Literals that contain a zero byte need the sv suffix, which keeps their full length; a view made
// from a plain literal would end at the first zero.
const Entry kSignatures[] = {
    {HtmlSig{"<!DOCTYPE HTML"}, kHTML},
    {HtmlSig{"<HTML"}, kHTML},
    {HtmlSig{"<HEAD"}, kHTML},
    {HtmlSig{"<SCRIPT"}, kHTML},
    {HtmlSig{"<IFRAME"}, kHTML},
    {HtmlSig{"<H1"}, kHTML},
    {HtmlSig{"<DIV"}, kHTML},
    {HtmlSig{"<FONT"}, kHTML},
    {HtmlSig{"<TABLE"}, kHTML},
    {HtmlSig{"<A"}, kHTML},
    {HtmlSig{"<STYLE"}, kHTML},
    {HtmlSig{"<TITLE"}, kHTML},
    {HtmlSig{"<B"}, kHTML},
    {HtmlSig{"<BODY"}, kHTML},
    {HtmlSig{"<BR"}, kHTML},
    {HtmlSig{"<P"}, kHTML},
    {HtmlSig{"<!--"}, kHTML},
    {MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true}, "text/xml; charset=utf-8"},
    {ExactSig{"%PDF-"}, "application/pdf"},
    {ExactSig{"%!PS-Adobe-"}, "application/postscript"},
    {MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false}, "text/plain; charset=utf-16be"},
    {MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false}, "text/plain; charset=utf-16le"},
    {MaskedSig{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false}, "text/plain; charset=utf-8"},
    {ExactSig{"\x00\x00\x01\x00"sv}, "image/x-icon"},
    {ExactSig{"\x00\x00\x02\x00"sv}, "image/x-icon"},
    {ExactSig{"BM"}, "image/bmp"},
    {ExactSig{"GIF87a"}, "image/gif"},
    {ExactSig{"GIF89a"}, "image/gif"},
    {MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
               "RIFF\x00\x00\x00\x00WEBPVP"sv, false},
     "image/webp"},
    {ExactSig{"\x89PNG\x0D\x0A\x1A\x0A"sv}, "image/png"},
    {ExactSig{"\xFF\xD8\xFF"sv}, "image/jpeg"},
    {MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false},
     "audio/aiff"},
    {MaskedSig{"\xFF\xFF\xFF"sv, "ID3"sv, false}, "audio/mpeg"},
    {MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false}, "application/ogg"},
    {MaskedSig{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false}, "audio/midi"},
    {MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false},
     "video/avi"},
    {MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false},
     "audio/wave"},
    {Mp4Sig{}, "video/mp4"},
    {ExactSig{"\x1A\x45\xDF\xA3"sv}, "video/webm"},
    {MaskedSig{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
               false},
     "application/vnd.ms-fontobject"},
    {ExactSig{"\x00\x01\x00\x00"sv}, "font/ttf"},
    {ExactSig{"OTTO"}, "font/otf"},
    {ExactSig{"ttcf"}, "font/collection"},
    {ExactSig{"wOFF"}, "font/woff"},
    {ExactSig{"wOF2"}, "font/woff2"},
    {ExactSig{"\x1F\x8B\x08"sv}, "application/x-gzip"},
    {ExactSig{"PK\x03\x04"sv}, "application/zip"},
    {ExactSig{"Rar!\x1A\x07\x00"sv}, "application/x-rar-compressed"},
    {ExactSig{"Rar!\x1A\x07\x01\x00"sv}, "application/x-rar-compressed"},
    {ExactSig{"\x00\x61\x73\x6D"sv}, "application/wasm"},
    {TextSig{}, "text/plain; charset=utf-8"},  // must stay last
};

bool Match(const HtmlSig& s, std::string_view data, size_t first_non_ws) {
  data.remove_prefix(first_non_ws);
  // The extra byte is the terminator read at the end: "<html" has five bytes and needs a sixth.
  if (data.size() < s.pat.size() + 1) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char p = static_cast<unsigned char>(s.pat[i]);
    // Clearing bit 0x20 makes an ASCII letter upper case, so 'h' (0x68) becomes 'H' (0x48). Other
    // pattern bytes, such as '<' and '!', are compared unchanged.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return IsTT(static_cast<unsigned char>(data[s.pat.size()]));
}

bool Match(const MaskedSig& s, std::string_view data, size_t first_non_ws) {
  if (s.skip_ws) data.remove_prefix(first_non_ws);
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    // The mask is applied to the data alone, so a pattern bit outside the mask could never match.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i])) {
      return false;
    }
  }
  return true;
}

bool Match(const ExactSig& s, std::string_view data, size_t) { return data.starts_with(s.sig); }

// Needs at least four bytes. The step through unsigned char keeps a byte of 0x80 or more from
// being sign-extended over the higher bits.
uint32_t BigEndian32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose ftyp box names an mp4 brand.
bool Match(const Mp4Sig&, std::string_view data, size_t) {
  if (data.size() < 12) return false;
  uint32_t box_size = BigEndian32(data);
  // The whole box must lie within the sniffed bytes. Together with the multiple of four this keeps
  // the brand reads below in range.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box size of 24 tests the brands at 8, 16 and 20. Three characters are compared, so "mp42"
  // and "mp41" both match.
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool Match(const TextSig&, std::string_view data, size_t first_non_ws) {
  for (char c : data.substr(first_non_ws)) {
    unsigned char b = static_cast<unsigned char>(c);
    // The control bytes let through are tab, line feed, form feed, carriage return and escape
    // (0x1B). Bytes from 0x80 up pass too, so UTF-8 text is accepted without being validated.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // Ends at data.size() for blank or empty input. The overloads that skip white space then see an
  // empty view, and the text entry accepts it.
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
  for (const Entry& e : kSignatures) {
    bool matched = std::visit([&](const auto& s) { return Match(s, data, first_non_ws); }, e.sig);
    if (matched) return std::string(e.type);
  }
  // Reached when even the text entry refused the data, because of a control byte.
  return "application/octet-stream";
}

}  // namespace halyard::util
