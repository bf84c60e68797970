// The numeric captcha of the login challenge: issued challenges kept in
// memory, their picture (PNG) and spoken digits (WAV), and the check of an
// answer. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::auth::challenge {

class Generator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Generator(Clock now = {});

  // A new challenge of n random digits; its id. Every 100th new challenge
  // first discards those older than 10 minutes.
  [[nodiscard]] Result<std::string> New(int digits);
  // An empty answer, or one holding anything but digits, blanks and commas,
  // is wrong and leaves the challenge in place; any other answer consumes
  // it, right or wrong (a blank or comma reads as 0).
  bool Verify(std::string_view id, std::string_view answer);
  // The challenge's picture as PNG, width by height pixels; an unknown id
  // fails.
  [[nodiscard]] Result<std::string> WriteImage(std::string_view id, int width, int height);
  // The digits spoken in the language as 16-bit mono PCM WAV.
  [[nodiscard]] Result<std::string> WriteAudio(std::string_view id, std::string_view language);
  // The digits of a live challenge, for tests.
  std::string digitsForTesting(std::string_view id);

 private:
  struct entry {
    std::string digits;
    std::chrono::steady_clock::time_point created;
  };
  Result<std::string> digitsOf(std::string_view id);

  Clock now_;
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> challenges_;
  int issued_ = 0;
};

// The digits drawn with noise and distortion, as an RGB PNG.
[[nodiscard]] Result<std::string> RenderDigitsPNG(std::string_view digits, int width, int height);
// The digits spoken one by one, as 16-bit mono PCM WAV.
[[nodiscard]] Result<std::string> SpeakDigitsWAV(std::string_view digits, std::string_view language);

}  // namespace halyard::auth::challenge
