/*
 * Serves login challenges and checks their answers, or lets every login through when the check is
 * off. CaptchaHandler draws a challenge, renders it as picture and speech and sends both in one
 * JSON object; CaptchaEnforcer pairs that handler with verification by the same generator.
 * GetChallengeEnforcer picks the captcha or the passing enforcer once per process, so the
 * configuration has to be loaded before its first call for the setting to count.
 */
#include "auth/challenge/challenge.h"

#include <mutex>

#include "config/configuration.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::challenge {

namespace {

constexpr int kDigits = 6;
constexpr int kWidth = 240;
constexpr int kHeight = 80;

}  // namespace

void NotFound(project::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

CaptchaHandler::CaptchaHandler(std::shared_ptr<Generator> generator, std::shared_ptr<zqlog::Logger> logger)
    : generator_(std::move(generator)), logger_(logger ? std::move(logger) : zqlog::DefaultLogger()) {}

// Nothing is written until both renderings have succeeded, so each failure before that can still
// be answered with a clean 404.
void CaptchaHandler::ServeHTTP(project::ResponseWriter& w) {
  auto id = generator_->New(kDigits);
  if (!id) {
    logger_->Errorf("Captcha: writing image failed: %s", id.error().Message());
    return NotFound(w);
  }
  auto image = generator_->WriteImage(*id, kWidth, kHeight);
  if (!image) {
    logger_->Errorf("Captcha: writing image failed: %s", image.error().Message());
    return NotFound(w);
  }
  auto audio = generator_->WriteAudio(*id, "en");
  if (!audio) {
    logger_->Errorf("Captcha: writing audio failed: %s", audio.error().Message());
    return NotFound(w);
  }
  // The ordered type keeps the keys as inserted, so challenge_id comes first in the text.
  nlohmann::ordered_json payload;
  payload["challenge_id"] = *id;
  payload["challenge_data"] = nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"mime_type", "image/png"}, {"payload", util::Base64Encode(*image)}},
       nlohmann::ordered_json{{"mime_type", "audio/wav"}, {"payload", util::Base64Encode(*audio)}}});
  std::string body = util::MarshalJSON(payload);
  w.WriteHeader(200);
  // The status has already gone out, so a failed write can only be logged.
  if (auto r = w.Write(body); !r) {
    logger_->Errorf("Captcha: failed to respond: %s", r.err->Message());
  }
}

// The generator is copied, not moved, into both members: an id served by the handler must be known
// to the generator that verifies it.
CaptchaEnforcer::CaptchaEnforcer(std::shared_ptr<Generator> generator, std::shared_ptr<zqlog::Logger> logger)
    : generator_(generator), handler_(generator, std::move(logger)) {}

Result<bool> CaptchaEnforcer::Enforce(std::string_view challengeId, std::string_view response) {
  return generator_->Verify(challengeId, response);
}

void PassingEnforcer::ServeHTTP(project::ResponseWriter& w) { NotFound(w); }

std::shared_ptr<Enforcer> GetChallengeEnforcer() {
  static std::once_flag once;
  static std::shared_ptr<Enforcer> enforcer;
  // Callers that arrive together wait until the first has made the enforcer, so all get the same
  // one.
  std::call_once(once, [] {
    auto cfg = config::Config();
    if (cfg && cfg->Authentication.ChallengeResponseEnabled) {
      enforcer = std::make_shared<CaptchaEnforcer>(std::make_shared<Generator>(), nullptr);
    } else {
      enforcer = std::make_shared<PassingEnforcer>();
    }
  });
  return enforcer;
}

}  // namespace halyard::auth::challenge
