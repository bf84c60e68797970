// Our job launcher's HTTP service: the request checks (signature, date,
// replay, user cookie), the jobs it holds in memory with their output under
// the scratch path, and the operations the server relies on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/job.h"
#include "launcher/signature.h"
#include "libexec/kelbrook-launcher/conf.h"
#include "libexec/kelbrook-launcher/protocol.h"

namespace halyard::http {
class ResponseWriter;
struct Request;
}  // namespace halyard::http

namespace halyard::kelbrook {

class Service {
 public:
  Service(LauncherConf conf, std::shared_ptr<launcher::RSAKey> verifyKey, std::string cookieKey,
          std::shared_ptr<LineChannel> plugin);

  void Handle(http::ResponseWriter& w, http::Request& r);
  // One message of the plug-in.
  void OnPluginMessage(const nlohmann::json& m);
  // Drops jobs that ended more than an hour ago, with their output.
  void Expire();

 private:
  struct piece {
    std::string output;
    std::string type;
  };
  struct jobState {
    launcher::Job job;
    std::vector<piece> output;
    std::string outputDir;
    // "host:port" of each exposed port the cluster has published.
    std::vector<std::string> endpoints;
    bool stopRequested = false;
    std::chrono::steady_clock::time_point endedAt{};
    uint64_t version = 0;  // grows with every change of status or output
  };

  // Why a request is refused, or "" when it may go on.
  std::string refusal(const http::Request& r, const std::string& body);
  std::shared_ptr<jobState> find(const std::string& id);
  void setStatus(jobState& s, std::string status, std::string message);
  nlohmann::ordered_json visible(const launcher::Job& job) const;

  void submit(http::ResponseWriter& w, const std::string& body);
  void control(http::ResponseWriter& w, const std::string& id, const std::string& body);
  void streamStatus(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void streamOutput(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void network(http::ResponseWriter& w, const std::string& id);
  void info(http::ResponseWriter& w);
  bool kubernetes() const { return conf_.ClusterType == "kubernetes"; }

  LauncherConf conf_;
  std::shared_ptr<launcher::RSAKey> verifyKey_;
  std::string cookieKey_;
  std::shared_ptr<LineChannel> plugin_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<jobState>> jobs_;
  // The cluster's service accounts, once the Kubernetes plug-in has listed them.
  std::optional<std::vector<std::string>> accounts_;
  // Signatures accepted within the date window, to refuse their replay.
  std::map<std::string, std::chrono::system_clock::time_point> seen_;
};

}  // namespace halyard::kelbrook
