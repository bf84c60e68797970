// The optional human check of form logins: a numeric challenge served as a
// picture and as speech, whose digits come back with the login. With
// Authentication.ChallengeResponseEnabled off every answer passes and no
// challenge can be fetched.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/challenge/generator.h"
#include "project/response_writer.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::auth::challenge {

class ChallengeHandler {
 public:
  virtual ~ChallengeHandler() = default;
  // Serves a new challenge; the request's method, path and query play no
  // part, so none is passed.
  virtual void ServeHTTP(project::ResponseWriter& w) = 0;
};

class Enforcer : public ChallengeHandler {
 public:
  // Whether the answer passed; an error only when the check itself broke.
  [[nodiscard]] virtual Result<bool> Enforce(std::string_view challengeId, std::string_view response) = 0;
};

// Issues 6-digit challenges: {"challenge_id":..., "challenge_data":[PNG 240
// by 80, WAV "en"]}, each payload standard base64. A rendering failure is
// logged and answered 404.
class CaptchaHandler final : public ChallengeHandler {
 public:
  CaptchaHandler(std::shared_ptr<Generator> generator, std::shared_ptr<zqlog::Logger> logger);
  void ServeHTTP(project::ResponseWriter& w) override;

 private:
  std::shared_ptr<Generator> generator_;
  std::shared_ptr<zqlog::Logger> logger_;
};

class CaptchaEnforcer final : public Enforcer {
 public:
  CaptchaEnforcer(std::shared_ptr<Generator> generator, std::shared_ptr<zqlog::Logger> logger);
  [[nodiscard]] Result<bool> Enforce(std::string_view challengeId, std::string_view response) override;
  void ServeHTTP(project::ResponseWriter& w) override { handler_.ServeHTTP(w); }

 private:
  std::shared_ptr<Generator> generator_;
  CaptchaHandler handler_;
};

// Every answer passes; the challenge path answers "404 page not found".
class PassingEnforcer final : public Enforcer {
 public:
  [[nodiscard]] Result<bool> Enforce(std::string_view, std::string_view) override { return true; }
  void ServeHTTP(project::ResponseWriter& w) override;
};

// Writes Go's not-found reply: status 404 and "404 page not found".
void NotFound(project::ResponseWriter& w);

// The process-wide enforcer, made on the first call from the configuration
// of that moment: a captcha enforcer when a configuration is loaded and
// Authentication.ChallengeResponseEnabled is set, otherwise a passing one.
// Later reloads do not change it.
std::shared_ptr<Enforcer> GetChallengeEnforcer();

}  // namespace halyard::auth::challenge
