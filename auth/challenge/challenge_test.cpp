/*
 * Checks the life of a challenge from draw to answer, then the reply that carries it. The first
 * tests use a Generator directly and read the expected digits through digitsForTesting; the later
 * ones call ServeHTTP with a recording writer and take the JSON, PNG and WAV apart. A challenge
 * can be used up by an answer, so the order of the Enforce calls matters and a new one is drawn
 * for each separate rule.
 */
#include "auth/challenge/challenge.h"

#include <gtest/gtest.h>
#include <png.h>

#include <map>

#include "util/encoding.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::challenge {
namespace {

// Keeps what the handler sends in memory. Each write reports full success, and a status of 0 means
// WriteHeader was never called.
class RecordingWriter final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override { headers[std::string(name)] = value; }
  void WriteHeader(int code) override { status = code; }
  io::IOResult Write(std::string_view p) override {
    body.append(p);
    return {p.size(), std::nullopt};
  }
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Reads four bytes, highest first, as PNG stores its numbers; 00 00 00 F0 gives 240. The caller
// must make sure that at + 3 lies inside s.
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// Decodes the PNG with libpng, so a broken stream fails the test.
std::pair<uint32_t, uint32_t> decodedSize(const std::string& png) {
  png_image image{};
  // libpng requires the version to be set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {0, 0};
  // The format must be set before the buffer is sized, because PNG_IMAGE_SIZE works from it: 240
  // by 80 in RGB takes 240 * 80 * 3 = 57600 bytes.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {0, 0};
  return {image.width, image.height};
}

TEST(LoginChallenge, AnswersAreConsumedByTheRules) {
  Generator gen;
  // The generator lives on the stack, so the shared pointer gets a deleter that does nothing.
  CaptchaEnforcer enforcer(std::shared_ptr<Generator>(&gen, [](Generator*) {}), nullptr);
  auto id = gen.New(6);
  ASSERT_TRUE(id);
  std::string digits = gen.digitsForTesting(*id);
  ASSERT_EQ(digits.size(), 6u);
  // Letters and empty answers are wrong but leave the challenge in place.
  EXPECT_FALSE(enforcer.Enforce(*id, "12a456").value());
  EXPECT_FALSE(enforcer.Enforce(*id, "").value());
  EXPECT_TRUE(enforcer.Enforce(*id, digits).value());
  // The correct answer used the challenge up, so the same digits fail the second time.
  EXPECT_FALSE(enforcer.Enforce(*id, digits).value());

  auto id2 = gen.New(6);
  std::string d2 = gen.digitsForTesting(*id2);
  std::string wrong = d2;
  // Changes the first digit to a different one, with 9 going to 0, so the answer keeps its length
  // and is still all digits.
  wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
  EXPECT_FALSE(enforcer.Enforce(*id2, wrong).value());
  EXPECT_FALSE(enforcer.Enforce(*id2, d2).value()) << "a wrong answer consumes the challenge";

  auto id3 = gen.New(6);
  std::string d3 = gen.digitsForTesting(*id3);
  EXPECT_FALSE(enforcer.Enforce(*id3, d3 + "1").value()) << "another length is wrong";
  // The seven-digit answer has used the challenge up, so even the right digits now fail.
  EXPECT_FALSE(enforcer.Enforce(*id3, d3).value());
}

TEST(LoginChallenge, BlanksAndCommasReadAsZero) {
  Generator gen;
  std::string id, digits;
  // Draw until a challenge holds a zero.
  for (int i = 0; i < 500 && digits.find('0') == std::string::npos; ++i) {
    // Digits are random, so one draw may hold no zero; the limit of 500 keeps the loop finite and
    // the ASSERT after it reports a run without one.
    id = gen.New(6).value();
    digits = gen.digitsForTesting(id);
  }
  ASSERT_NE(digits.find('0'), std::string::npos);
  std::string answer = digits;
  answer[answer.find('0')] = ',';
  EXPECT_TRUE(gen.Verify(id, answer));
}

TEST(LoginChallenge, OldChallengesAreDiscardedWhenTidying) {
  auto now = std::chrono::steady_clock::now();
  // The clock is passed in and captured by reference, so moving now forward ages the challenge
  // without waiting.
  Generator gen([&] { return now; });
  std::string old = gen.New(6).value();
  std::string oldDigits = gen.digitsForTesting(old);
  now += std::chrono::minutes(11);
  // Together with the old challenge these make 100 draws, by which point the one that is 11
  // minutes old must be gone.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(gen.New(6));
  EXPECT_FALSE(gen.Verify(old, oldDigits));
}

TEST(LoginChallenge, ServesAPictureAndSpeechInOrder) {
  CaptchaEnforcer enforcer(std::make_shared<Generator>(), nullptr);
  RecordingWriter w1, w2;
  enforcer.ServeHTTP(w1);
  enforcer.ServeHTTP(w2);
  ASSERT_EQ(w1.status, 200) << w1.body;
  auto j1 = nlohmann::json::parse(w1.body);
  auto j2 = nlohmann::json::parse(w2.body);
  EXPECT_NE(j1["challenge_id"], j2["challenge_id"]);
  // Checked on the raw text, because the parsed object does not keep the order of the keys.
  EXPECT_EQ(w1.body.find("{\"challenge_id\":"), 0u);
  ASSERT_EQ(j1["challenge_data"].size(), 2u);
  EXPECT_EQ(j1["challenge_data"][0]["mime_type"], "image/png");
  EXPECT_EQ(j1["challenge_data"][1]["mime_type"], "audio/wav");

  std::string png = util::Base64Decode(j1["challenge_data"][0]["payload"].get<std::string>()).value();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The width follows the 8-byte signature and the length and type of the first chunk, 8 + 4 + 4 =
  // 16, and the height comes 4 bytes later. The size check above keeps both reads in range.
  EXPECT_EQ(be32(png, 16), 240u);
  EXPECT_EQ(be32(png, 20), 80u);
  EXPECT_EQ(decodedSize(png), std::make_pair(240u, 80u));

  std::string wav = util::Base64Decode(j1["challenge_data"][1]["payload"].get<std::string>()).value();
  // 44 bytes is the plain WAV header, so this asks for more than 1000 bytes of sound after it.
  ASSERT_GT(wav.size(), 44u + 1000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(uint8_t(wav[34]), 16) << "16-bit samples";
}

TEST(LoginChallenge, PassingEnforcerPassesAndServesNothing) {
  PassingEnforcer enforcer;
  EXPECT_TRUE(enforcer.Enforce("", "").value());
  // The challenge path must answer 404 here, so a client cannot fetch a challenge while the check
  // is off.
  RecordingWriter w;
  enforcer.ServeHTTP(w);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace halyard::auth::challenge
