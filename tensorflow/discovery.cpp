/*
 * Runs each configured executable with --version and turns the first line of its standard output
 * into an installation with a path and a version. Probe handles one path and reports a failed run,
 * a wrong prefix or an unparsable version by logging it and returning nullptr. Discover calls
 * Probe for the whole list, then either fails as a whole or returns the sorted results.
 */
#include "tensorflow/discovery.h"

#include <cctype>

#include "util/fmt.h"
#include "util/text_helpers.h"
#include "versioning/installations.h"

namespace halyard::tensorflow {

namespace {

constexpr std::string_view kVersionPrefix = "TensorFlow ModelServer:";

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

class prober final : public Prober {
 public:
  prober(zqlog::Logger& logger, commands::CommandRunner& runner) : lgr_(logger), runner_(runner) {}

  versioning::InstallationPtr Probe(const std::string& path) override {
    commands::RunResult res =
        runner_.Run(commands::NewCommand(path).WithArgs({"--version"}).WithDescription("Invoke TensorFlow"));
    if (!res.err) {
      lgr_.Errorf("Could not run the TensorFlow ModelServer at %s as %s; %s; received output: '%s'", path,
                  runner_.RunAs(), res.err.error().Message(), trimRight(res.combined));
      return nullptr;
    }
    std::string_view out = util::TrimSpace(res.stdout_text);
    // Without a newline find gives npos, and substr then takes the whole output.
    std::string_view first = out.substr(0, out.find('\n'));
    if (!first.starts_with(kVersionPrefix)) {
      lgr_.Errorf("Could not extract the TensorFlow ModelServer version from its output: '%s'",
                  trimRight(res.combined));
      return nullptr;
    }
    first.remove_prefix(kVersionPrefix.size());
    // A bare prefix leaves an empty string here, which ParseVersion rejects, so it ends in the
    // warning below and not in the prefix error above.
    auto v = versioning::ParseVersion(util::TrimSpace(first));
    if (!v) {
      lgr_.Warnf("Warning: Could not detect TensorFlow ModelServer at %s: %s", path, v.error().Message());
      return nullptr;
    }
    lgr_.Infof("Detected TensorFlow ModelServer version %s at %s", v->String(), path);
    return versioning::NewInstallation(path, *v);
  }

 private:
  zqlog::Logger& lgr_;
  commands::CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<Prober> NewProber(zqlog::Logger& logger, commands::CommandRunner& runner) {
  return std::make_unique<prober>(logger, runner);
}

Result<std::vector<versioning::InstallationPtr>> Discover(Prober& prober, const std::vector<std::string>& executables) {
  std::vector<versioning::InstallationPtr> found;
  bool failed = false;
  for (const std::string& path : executables) {
    if (versioning::InstallationPtr ins = prober.Probe(path)) {
      found.push_back(ins);
    } else {
      // The loop goes on after a failure, so one run logs the reason for each bad path.
      failed = true;
    }
  }
  if (failed) return Unexpected(errors::New("Update or remove the configured TensorFlow installation"));
  versioning::InstallationSlice(found).Sort();
  return found;
}

}  // namespace halyard::tensorflow
