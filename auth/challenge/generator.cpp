/*
 * Keeps issued digit strings in a map under random ids, checks answers against them, and turns
 * them into a picture or speech. New fills the map, Verify takes an entry out, and WriteImage and
 * WriteAudio read it through digitsOf without using it up. The map and the issue counter share one
 * mutex, released before any drawing or speaking starts. The drawing goes through a plain RGB
 * canvas into libpng, the speech through eSpeak NG into a hand-built WAV header, and both results
 * come back as byte strings.
 */
#include "auth/challenge/generator.h"

#include <espeak-ng/speak_lib.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/fmt.h"
#include "util/random.h"

namespace halyard::auth::challenge {

namespace {

constexpr auto kMaxAge = std::chrono::minutes(10);
constexpr int kTidyEvery = 100;

}  // namespace

// The default clock is the steady one, so a change of the system time cannot age a challenge.
Generator::Generator(Clock now) : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Result<std::string> Generator::New(int digits) {
  HY_TRY_ASSIGN(std::string id, util::CryptoRandomString(20, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
  HY_TRY_ASSIGN(std::string d, util::CryptoRandomString(static_cast<size_t>(digits), "0123456789"));
  std::lock_guard lock(mu_);
  auto now = now_();
  // Counted only once both random strings exist, so a failed call does not bring the sweep nearer.
  // Calls 100, 200 and so on sweep before their own insert; an entry exactly ten minutes old
  // stays.
  if (++issued_ % kTidyEvery == 0) {
    std::erase_if(challenges_, [&](const auto& e) { return now - e.second.created > kMaxAge; });
  }
  challenges_.insert_or_assign(id, entry{std::move(d), now});
  return id;
}

bool Generator::Verify(std::string_view id, std::string_view answer) {
  if (answer.empty()) return false;
  for (char c : answer) {
    if (!(c >= '0' && c <= '9') && c != ' ' && c != ',') return false;
  }
  std::string digits;
  {
    // Lookup and removal share one lock, so of two simultaneous answers to the same id only one
    // finds the challenge.
    std::lock_guard lock(mu_);
    auto it = challenges_.find(id);
    if (it == challenges_.end()) return false;
    // Moved out before the erase, which destroys the entry.
    digits = std::move(it->second.digits);
    challenges_.erase(it);
  }
  // Runs after the erase, so an answer of the wrong length also uses up the challenge. It also
  // keeps digits[i] below in range.
  if (answer.size() != digits.size()) return false;
  for (size_t i = 0; i < answer.size(); ++i) {
    // Blanks and commas hold a position, they do not separate: "3 5" matches 305, but "1,234" has
    // five characters and fails against 1234.
    char a = answer[i] == ' ' || answer[i] == ',' ? '0' : answer[i];
    if (a != digits[i]) return false;
  }
  return true;
}

// Returns a copy made under the lock, so a Verify that erases the entry meanwhile does not disturb
// a rendering in progress.
Result<std::string> Generator::digitsOf(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(id);
  if (it == challenges_.end()) return Unexpected(errors::New("captcha: id not found"));
  return it->second.digits;
}

std::string Generator::digitsForTesting(std::string_view id) {
  auto d = digitsOf(id);
  return d ? *d : std::string();
}

Result<std::string> Generator::WriteImage(std::string_view id, int width, int height) {
  HY_TRY_ASSIGN(std::string digits, digitsOf(id));
  return RenderDigitsPNG(digits, width, height);
}

Result<std::string> Generator::WriteAudio(std::string_view id, std::string_view language) {
  HY_TRY_ASSIGN(std::string digits, digitsOf(id));
  return SpeakDigitsWAV(digits, language);
}

// ---- picture ----

namespace {

// 5 by 7 glyphs of the ten digits, one row a byte, high bit on the left.
constexpr std::array<std::array<uint8_t, 7>, 10> kGlyphs = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
}};

struct Canvas {
  int w, h;
  std::vector<uint8_t> rgb;
  void dot(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    // Dots off the canvas are dropped, so callers may let shifted or rotated shapes run over the
    // edge.
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    // Rows lie one after another, three bytes a pixel: with w = 10, the dot (2, 1) starts at (1 *
    // 10 + 2) * 3 = 36.
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
};

// The noise needs no secrecy: only the digits do, and those come from the
// cryptographic source.
double uniform(double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(util::RandInt(0, 1 << 20)) / double(1 << 20);
}

// The digit indexes kGlyphs unchecked, so the caller must pass 0 to 9. cx and cy are the glyph's
// centre, and scale is the size of one cell in pixels.
void drawGlyph(Canvas& c, int digit, double cx, double cy, double scale, double angle, double shear,
               std::array<uint8_t, 3> color) {
  const auto& g = kGlyphs[digit];
  const double ca = std::cos(angle), sa = std::sin(angle);
  // Each lit cell of the glyph becomes a filled, rotated and sheared block.
  for (int row = 0; row < 7; ++row) {
    for (int col = 0; col < 5; ++col) {
      // 0x10 is the leftmost of the five columns: the top row of 1 is 0x04, which lights column 2
      // alone.
      if (!(g[row] & (0x10 >> col))) continue;
      for (double dy = 0; dy < 1; dy += 0.2) {
        for (double dx = 0; dx < 1; dx += 0.2) {
          // Subtracting half of the 5 by 7 grid puts the origin at the centre, so shear and
          // rotation do not shift the glyph.
          double x = (col + dx - 2.5) * scale;
          double y = (row + dy - 3.5) * scale;
          x += shear * y;
          double rx = x * ca - y * sa, ry = x * sa + y * ca;
          int px = static_cast<int>(std::lround(cx + rx)), py = static_cast<int>(std::lround(cy + ry));
          c.dot(px, py, color[0], color[1], color[2]);
          c.dot(px + 1, py, color[0], color[1], color[2]);
        }
      }
    }
  }
}

struct PngBuffer {
  std::string out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* buf = static_cast<PngBuffer*>(png_get_io_ptr(png));
  buf->out.append(reinterpret_cast<const char*>(data), len);
}

// Memory needs no flushing, but given a null function libpng would use its own, which takes the io
// pointer for a FILE.
void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  *err = msg;
  // libpng requires that an error handler not return; this jumps to the setjmp in writePNG, with
  // the message already stored.
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Kept apart from RenderDigitsPNG so that no C++ object with a destructor
// lives in the frame libpng may longjmp out of.
bool writePNG(const Canvas& c, PngBuffer* buf, std::string* err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Zero on the first pass, nonzero when pngError jumps back. It has to precede the write calls,
  // which may fail at any point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, buf, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(c.w), static_cast<png_uint_32>(c.h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < c.h; ++y) {
    png_write_row(png, const_cast<png_bytep>(c.rgb.data() + static_cast<size_t>(y) * c.w * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> RenderDigitsPNG(std::string_view digits, int width, int height) {
  if (width <= 0 || height <= 0 || digits.empty()) return Unexpected(errors::New("captcha: nothing to draw"));
  Canvas c{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3, 255)};
  // Background speckle.
  for (int i = 0; i < width * height / 12; ++i) {
    auto shade = static_cast<uint8_t>(uniform(150, 235));
    c.dot(static_cast<int>(uniform(0, width)), static_cast<int>(uniform(0, height)), shade, shade, shade);
  }
  // One slot more than there are digits leaves margins at both ends: five digits in width 240 give
  // slots of 40 and centres at 40, 80 and so on to 200. At height 80 the scale is min(40 / 6, 80 /
  // 9), about 6.67.
  const double slot = double(width) / (digits.size() + 1);
  const double scale = std::min(slot / 6.0, height / 9.0);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return Unexpected(errors::New("captcha: not a digit"));
    std::array<uint8_t, 3> color = {static_cast<uint8_t>(uniform(0, 110)), static_cast<uint8_t>(uniform(0, 110)),
                                    static_cast<uint8_t>(uniform(40, 160))};
    drawGlyph(c, digits[i] - '0', slot * (i + 1) + uniform(-slot / 8, slot / 8), height / 2.0 + uniform(-height / 10.0, height / 10.0),
              scale * uniform(0.85, 1.1), uniform(-0.35, 0.35), uniform(-0.3, 0.3), color);
  }
  // A wavy strike-through line.
  const double amp = uniform(height / 10.0, height / 5.0), phase = uniform(0, 6.28), freq = uniform(1.0, 2.5);
  for (int x = 0; x < width; ++x) {
    int y = static_cast<int>(height / 2.0 + amp * std::sin(phase + freq * 6.28 * x / width));
    for (int t = 0; t < 2; ++t) c.dot(x, y + t, 60, 60, 90);
  }
  PngBuffer buf;
  std::string err;
  // The message stays empty when libpng fails without calling pngError, hence the fallback text.
  if (!writePNG(c, &buf, &err)) return Unexpected(Errorf("png: %s", err.empty() ? "cannot write" : err));
  return std::move(buf.out);
}

// ---- audio ----

namespace {

std::mutex& speechMutex() {
  static std::mutex mu;
  return mu;
}

int speechCallback(short* wav, int samples, espeak_EVENT* events) {
  // eSpeak NG marks the end of synthesis with a null wav, which adds nothing. The user_data is the
  // vector given to espeak_Synth; returning 0 lets synthesis go on.
  if (wav && samples > 0 && events && events->user_data) {
    auto* out = static_cast<std::vector<int16_t>*>(events->user_data);
    out->insert(out->end(), wav, wav + samples);
  }
  return 0;
}

// Lowest byte first, as WAV wants: 16 in 4 bytes becomes 10 00 00 00.
void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Result<std::string> SpeakDigitsWAV(std::string_view digits, std::string_view language) {
  // The synthesizer keeps global state: one speaker at a time.
  std::lock_guard lock(speechMutex());
  static int sampleRate = 0;
  // A failed start leaves the rate at zero or below, so the next call tries again; a good one is
  // kept for the process.
  if (sampleRate <= 0) {
    sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (sampleRate <= 0) return Unexpected(errors::New("speech synthesizer cannot start"));
    espeak_SetSynthCallback(speechCallback);
  }
  std::string lang(language);
  if (espeak_SetVoiceByName(lang.c_str()) != EE_OK) {
    return Unexpected(Errorf("speech synthesizer has no voice %q", lang));
  }
  espeak_SetParameter(espeakRATE, 140, 0);
  std::string text;
  for (char d : digits) {
    // The commas make the voice read single digits: 305 is sent as "3, 0, 5", not as one number.
    if (!text.empty()) text += ", ";
    text.push_back(d);
  }
  std::vector<int16_t> samples;
  espeak_ERROR rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                                 &samples);
  if (rc != EE_OK) return Unexpected(Errorf("speech synthesis failed (%d)", static_cast<int>(rc)));
  if (espeak_Synchronize() != EE_OK) return Unexpected(errors::New("speech synthesis did not finish"));
  if (samples.empty()) return Unexpected(errors::New("speech synthesis produced no sound"));

  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::string wav;
  wav.reserve(44 + dataBytes);
  wav += "RIFF";
  // The RIFF size leaves out its own first 8 bytes of the 44-byte header: 1000 samples make 2000
  // data bytes and a size of 2036.
  putLE(wav, 36 + dataBytes, 4);
  wav += "WAVEfmt ";
  putLE(wav, 16, 4);
  putLE(wav, 1, 2);  // PCM
  putLE(wav, 1, 2);  // mono
  putLE(wav, static_cast<uint32_t>(sampleRate), 4);
  // Bytes per second: one channel of two-byte samples.
  putLE(wav, static_cast<uint32_t>(sampleRate) * 2, 4);
  putLE(wav, 2, 2);
  putLE(wav, 16, 2);
  wav += "data";
  putLE(wav, dataBytes, 4);
  for (int16_t s : samples) putLE(wav, static_cast<uint16_t>(s), 2);
  return wav;
}

}  // namespace halyard::auth::challenge
