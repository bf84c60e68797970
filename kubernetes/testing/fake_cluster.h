// Test helper: the fake API server of kubernetes/testdata/fake_apiserver.py
// as a child process, its kubeconfig, and its controls (objects put and
// removed behind the client's back, compaction, refusals, request counts).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"

#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/testing/port_script.h"

// The test target names the script (kubernetes/CMakeLists.txt).
#ifndef HALYARD_KUBERNETES_FAKE
#error "HALYARD_KUBERNETES_FAKE must name kubernetes/testdata/fake_apiserver.py"
#endif

namespace halyard::kubernetes::testing {

class FakeCluster {
 public:
  // args go to the script: "--kubelet", "--token", "T", "--tls-cert", PEM
  // with "--tls-key", PEM (HTTPS, the certificate trusted by Call).
  explicit FakeCluster(const std::filesystem::path& dir, std::vector<std::string> args = {})
      : dir_(dir), caFile_(caFileOf(args)), script_(argvOf(dir, std::move(args)), (dir / "fake_apiserver.log").string()) {
    port_ = script_.Port();
  }
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return (caFile_.empty() ? "http://" : "https://") + std::string("127.0.0.1:") + std::to_string(port_); }

  // A kubeconfig naming this server, whose context names namespace
  // contextNamespace (which the server's rule ignores).
  // clusterExtra adds lines to the cluster entry ("    certificate-authority-data: ...").
  std::string WriteKubeconfig(const std::string& token = "", const std::string& contextNamespace = "elsewhere",
                              const std::string& clusterExtra = "") const {
    const std::string path = (dir_ / "kubeconfig").string();
    std::ofstream f(path);
    f << "apiVersion: v1\nkind: Config\ncurrent-context: fake\n"
      << "clusters:\n- name: fake\n  cluster:\n    server: " << URL() << "\n" << clusterExtra
      << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n    namespace: " << contextNamespace << "\n"
      << "users:\n- name: fake\n  user:\n" << (token.empty() ? "    {}\n" : "    token: " + token + "\n");
    return path;
  }

  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const {
    httpclient::Request req;
    req.Method = method;
    req.URL = URL() + path;
    req.TLS.CAFile = caFile_;
    if (!body.is_null()) req.Body = body.dump();
    auto resp = httpclient::Do(req);
    if (!resp) return nullptr;
    auto text = httpclient::ReadAll((*resp)->Body());
    if (!text || text->empty()) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
  // Stores obj as given (status included), as a controller would.
  nlohmann::json Put(const std::string& plural, const std::string& ns, const std::string& name, const nlohmann::json& obj) const {
    return Call("PUT", "/fake/objects/" + plural + "/" + (ns.empty() ? "-" : ns) + "/" + name, obj);
  }
  void Remove(const std::string& plural, const std::string& ns, const std::string& name) const {
    Call("DELETE", "/fake/objects/" + plural + "/" + (ns.empty() ? "-" : ns) + "/" + name);
  }
  nlohmann::json Get(const std::string& plural, const std::string& ns, const std::string& name) const {
    return Call("GET", "/fake/objects/" + plural + "/" + (ns.empty() ? "-" : ns) + "/" + name);
  }
  // Forgets all history, so that every watch ends and resuming gets 410.
  void Compact() const { Call("POST", "/fake/compact"); }
  void Deny(const std::string& verb, const std::string& resource) const {
    Call("POST", "/fake/deny?verb=" + verb + "&resource=" + resource);
  }
  // "list pods", "watch jobs", "exec kill -2 1", ... with their counts.
  int Requests(const std::string& what) const {
    auto r = Call("GET", "/fake/requests");
    return r.is_object() ? r.value(what, 0) : 0;
  }
  // What attachments to pod have sent it.
  std::string Attached(const std::string& pod) const {
    auto r = Call("GET", "/fake/attached/" + pod);
    auto d = util::Base64Decode(r.is_object() ? r.value("data", "") : "");
    return d ? *d : "";
  }

 private:
  static std::string caFileOf(const std::vector<std::string>& args) {
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "--tls-cert") return args[i + 1];
    }
    return "";
  }
  // The folder exists before the script's log is opened in it.
  static std::vector<std::string> argvOf(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv = {"/usr/bin/python3", HALYARD_KUBERNETES_FAKE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::filesystem::path dir_;
  std::string caFile_;
  util::testing::PortScript script_;
  int port_ = 0;
};

}  // namespace halyard::kubernetes::testing
