// Our job launcher: reads launcher.conf (and the plug-in and logging files
// it leads to), takes the payload key on descriptor 3, starts its plug-in
// (local, or Kubernetes) over a socket pair, listens, and then, when unprivileged, runs as
// the server user. Only signed requests are served.
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/server.h"
#include "job/local_process.h"
#include "libexec/kelbrook-launcher/account.h"
#include "libexec/kelbrook-launcher/conf.h"
#include "libexec/kelbrook-launcher/protocol.h"
#include "libexec/kelbrook-launcher/service.h"
#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::kelbrook {
namespace {

void logf(const std::string& line) { std::fprintf(stderr, "kelbrook-launcher: %s\n", line.c_str()); }

// Lines of the plug-in's own output, on ours, under its program's name.
class prefixWriter final : public io::Writer {
 public:
  explicit prefixWriter(std::string name) : name_(std::move(name)) {}
  io::IOResult Write(std::string_view p) override {
    std::fprintf(stderr, "%s: %.*s", name_.c_str(), static_cast<int>(p.size()), p.data());
    return {p.size(), {}};
  }

 private:
  std::string name_;
};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::New(Sprintf("cannot read %s", path)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The 32-byte payload key on descriptor 3, when the launcher was given one.
std::string readKey() {
  std::string key;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(3, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    key.append(buf, static_cast<size_t>(n));
    if (key.size() > 32) break;
  }
  ::close(3);
  return key.size() == 32 ? key : "";
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelbrook-launcher LAUNCHER-CONF\n");
    return 2;
  }
  const std::string key = readKey();
  auto conf = LoadLauncherConf(argv[1]);
  if (!conf) {
    logf(conf.error().Message());
    return 1;
  }
  if (conf->ClusterType != "local" && conf->ClusterType != "kubernetes") {
    logf(Sprintf("unknown plug-in type %q", conf->ClusterType));
    return 1;
  }
  auto pub = readFile(conf->ConfigDir + "/launcher-signing.pub");
  if (!pub) {
    logf(pub.error().Message());
    return 1;
  }
  auto verifyKey = launcher::ParseRSAPublicKey(*pub);
  if (!verifyKey) {
    logf("launcher-signing.pub: " + verifyKey.error().Message());
    return 1;
  }
  std::string cookieKey;
  if (conf->AuthorizationEnabled) {
    auto k = readFile(conf->SecureCookieKeyFile);
    if (!k || k->empty()) {
      logf("authorization is enabled but the secure cookie key cannot be read");
      return 1;
    }
    cookieKey = *k;
  }
  const std::string scratch = conf->ScratchPath + "/" + conf->ClusterName;
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  if (ec) {
    logf(Sprintf("cannot make %s: %s", scratch, ec.message()));
    return 1;
  }
  if (conf->Unprivileged) {
    if (passwd* pw = ::getpwnam(conf->ServerUser.c_str()); pw != nullptr) {
      (void)::chown(conf->ScratchPath.c_str(), pw->pw_uid, pw->pw_gid);
      (void)::chown(scratch.c_str(), pw->pw_uid, pw->pw_gid);
    }
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    logf("cannot make the plug-in channel");
    return 1;
  }
  job::LocalCommand lc;
  lc.cmd.path = conf->PluginExe;
  lc.cmd.args = {conf->PluginExe, conf->PluginConfigFile};
  const std::string pluginName = std::filesystem::path(conf->PluginExe).filename().string();
  lc.stdout = std::make_shared<prefixWriter>(pluginName);
  lc.stderr = std::make_shared<prefixWriter>(pluginName);
  lc.fd3 = pair[1];
  auto plugin = job::StartLocalProcess(std::move(lc));
  ::close(pair[1]);
  if (!plugin) {
    logf("cannot start the plug-in: " + plugin.error().Message());
    return 1;
  }
  auto channel = std::make_shared<LineChannel>(pair[0]);
  if (!key.empty()) (void)channel->Send({{"op", "init"}, {"key", util::HexEncode(key)}});

  // The Kubernetes plug-in says when it watches the cluster; until then the
  // launcher would answer as running with nothing behind it.
  if (conf->ClusterType == "kubernetes") {
    auto ready = channel->Receive();
    if (!ready || ready->value("event", "") != "ready") {
      // Its own last words come first: they say why.
      if (ready) (void)(*plugin)->Signal(SIGKILL);
      (void)(*plugin)->Wait();
      logf("the plug-in has ended before it was ready");
      return 1;
    }
  }
  auto service = std::make_shared<Service>(*conf, *verifyKey, cookieKey, channel);
  auto listener = http::ListenTCP(Sprintf("%s:%d", conf->Address, conf->Port));
  if (!listener) {
    logf(listener.error().Message());
    return 1;
  }
  http::TLSFiles tls{conf->CertificateFile, conf->CertificateKeyFile, "", ""};
  auto runtime = http::NewRuntime(2, 256);
  auto server = http::Serve(runtime, std::move(*listener),
                            [service](http::ResponseWriter& w, http::Request& r) { service->Handle(w, r); },
                            conf->EnableSSL ? &tls : nullptr);
  if (!server) {
    logf(server.error().Message());
    return 1;
  }
  if (conf->Unprivileged) {
    // Changing credentials clears the parent-death signal the server asked
    // for, and a launcher outliving a killed server keeps its port and jobs:
    // arm it again, and end now if the server is already gone.
    int deathSignal = 0;
    (void)::prctl(PR_GET_PDEATHSIG, &deathSignal);
    const pid_t parent = ::getppid();
    if (auto s = BecomeUser(conf->ServerUser); !s) {
      logf(s.error().Message());
      return 1;
    }
    if (deathSignal != 0) {
      (void)::prctl(PR_SET_PDEATHSIG, deathSignal);
      if (::getppid() != parent) ::raise(deathSignal);
    }
  }
  logf(Sprintf("listening on %s", (*server)->Address()));

  static std::atomic<bool> stopping{false};
  std::thread([channel, service] {
    for (;;) {
      auto m = channel->Receive();
      if (!m) {
        if (stopping) return;
        // Without it no job can start or end: the launcher is of no use.
        logf("the plug-in has ended");
        std::_Exit(1);
      }
      service->OnPluginMessage(*m);
    }
  }).detach();
  std::thread([service] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      service->Expire();
    }
  }).detach();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // The plug-in (root, beyond our signals once unprivileged) ends when its
  // channel closes, and its jobs end with it.
  stopping = true;
  ::shutdown(pair[0], SHUT_RDWR);
  (void)(*plugin)->Wait();
  return 0;
}

}  // namespace
}  // namespace halyard::kelbrook

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return halyard::kelbrook::run(argc, argv);
}
