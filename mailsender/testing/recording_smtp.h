// The recording SMTP server of mailsender/testdata/smtp_server.py as a
// process the test owns: it listens on a loopback port, appends every EHLO,
// AUTH, authentication and delivered message to its record file as one
// JSON line, and ends when the fixture closes its input. Only tests include
// this.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "util/nlohmann_json.h"
#include "util/testing/port_script.h"

namespace halyard::mailsender::testing {

class RecordingSMTPServer {
 public:
  // args: the script's options ("--mode", "starttls", "--user", ...).
  RecordingSMTPServer(const std::string& recordFile, std::vector<std::string> args)
      : record_(recordFile), script_(argvOf(recordFile, std::move(args)), recordFile + ".log") {}
  RecordingSMTPServer(const RecordingSMTPServer&) = delete;
  RecordingSMTPServer& operator=(const RecordingSMTPServer&) = delete;

  // 0 when the server did not come up.
  int port() const { return script_.Port(); }

  // The recorded events that carry the field kind ("ehlo", "auth",
  // "authenticated", "data"), in their order.
  std::vector<nlohmann::json> events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && e.contains(kind)) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  // The server's own log goes beside its record, not into the test's output.
  static std::vector<std::string> argvOf(const std::string& recordFile, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(HALYARD_SOURCE_ROOT) + "/mailsender/testdata/smtp_server.py",
                                     "--record", recordFile};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string record_;
  util::testing::PortScript script_;
};

}  // namespace halyard::mailsender::testing
