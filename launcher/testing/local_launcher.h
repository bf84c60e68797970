// For tests and benchmarks only: our job launcher started as a real process
// on loopback with test-made files (TLS certificate and key made by openssl,
// signing key pair, cookie key, authorization on), the payload key on its
// descriptor 3, and a launcher context whose client talks to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "job/local_process.h"
#include "launcher/client.h"
#include "launcher/context.h"
#include "launcher/signature.h"
#include "util/fmt.h"
#include "util/testing/ports.h"

namespace halyard::launcher::testing {

// Owns the running process and its directory, and StartTestLauncher fills it in step by step.
// Returning early from there destroys a half-filled one, so the destructor has to cope with any
// stage.
struct LocalLauncher {
  std::string dir;
  std::string url;
  int port = 0;
  // caFile is the server's own self-signed certificate, which the client takes as its authority.
  std::string caFile, cookieFile, signingKeyFile, signingKeyPEM;
  std::string serverUser;
  std::unique_ptr<job::LocalProcess> proc;
  std::shared_ptr<Context> ctx;

  // The process is stopped and waited for before its directory goes, so it does not lose its files
  // while still running.
  ~LocalLauncher() {
    if (proc) {
      (void)proc->Signal(SIGTERM);
      (void)proc->Wait();
    }
    // With an error code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // A client of this launcher with the given retries.
  Result<std::shared_ptr<Client>> NewTestClient(RetryConfig retry = {}) const {
    return NewClient(nullptr, nullptr, serverUser, cookieFile, caFile, retry, signingKeyPEM);
  }
};

// A file that cannot be opened gives the empty text, not an error.
inline std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// The stream is a temporary that closes at the end of its statement, so the text is written out
// before the chmod. Setting the mode afterwards makes it exact whatever the umask is.
inline void writeTextFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The plug-in of a test launcher: its cluster's name and type, its program
// and the text of its file, made from the launcher's directory and files.
struct TestPlugin {
  // clusterType also names the plug-in's file: "local" gives launcher.local.conf.
  std::string clusterName, clusterType, binary;
  // Called once the directory, port, URL and key files are set but before the process starts, so
  // it may use those fields, while proc and ctx are still null.
  std::function<std::string(const LocalLauncher&)> file;
};

// The launcher and the given plug-in, as serverUser once it listens.
inline Result<std::unique_ptr<LocalLauncher>> StartTestLauncher(const std::string& launcherBinary,
                                                                const TestPlugin& plugin,
                                                                const std::string& payloadKey,
                                                                const std::string& serverUser = "nobody") {
  auto l = std::make_unique<LocalLauncher>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "halyard-launcher-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real path. It makes the directory
  // with mode 0700, which the chmod widens so that other users can enter it.
  if (::mkdtemp(tmpl.data()) == nullptr) return Unexpected(errors::New("mkdtemp failed"));
  ::chmod(tmpl.c_str(), 0755);
  // Set only once the directory exists, as the destructor removes whatever dir names.
  l->dir = tmpl;
  l->serverUser = serverUser;
  const std::string& d = l->dir;
  const std::string openssl = Sprintf(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout %s/server.key -out %s/server.crt -days 1 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1",
      d, d);
  if (std::system(openssl.c_str()) != 0) return Unexpected(errors::New("openssl could not make the certificate"));
  l->caFile = d + "/server.crt";
  l->signingKeyFile = d + "/launcher-signing.key";
  // The directory is new, so this call makes the key and also writes its public half.
  HY_TRY_ASSIGN(l->signingKeyPEM, LoadOrCreateSigningKey(l->signingKeyFile, d + "/launcher-signing.pub"));
  l->cookieFile = d + "/secure-cookie-key";
  writeTextFile(l->cookieFile, "6a1f3c2e-9b7d-4e21-8f00-0c5d2b7a9e11", 0600);
  // Chosen here and not left to the launcher, since the URL, the plug-in's text and launcher.conf
  // all need the number before the process starts.
  l->port = util::testing::FreeLoopbackPort();
  l->url = Sprintf("https://127.0.0.1:%d", l->port);
  const std::string pluginFile = Sprintf("%s/launcher.%s.conf", d, plugin.clusterType);
  // Has to follow the setting of cookieFile, which the local plug-in's text includes.
  writeTextFile(pluginFile, plugin.file(*l), 0600);
  writeTextFile(d + "/launcher.conf",
                Sprintf("\n[server]\naddress=127.0.0.1\nport=%d\nserver-user=%s\nadmin-group=nogroup\n"
                        "scratch-path=%s/scratch\nenable-ssl=1\ncertificate-file=%s/server.crt\n"
                        "certificate-key-file=%s/server.key\nsecure-cookie-key-file=%s\nunprivileged=1\n"
                        "authorization-enabled=1\n\n[cluster]\nname=%s\ntype=%s\nexe=%s\nconfig-file=%s\n",
                        l->port, serverUser, d, d, d, l->cookieFile, plugin.clusterName, plugin.clusterType,
                        plugin.binary, pluginFile));
  writeTextFile(d + "/logging.conf", "\n[*]\nlog-level=info\nlogger-type=stderr\nlog-message-format=pretty\n");

  int keyPipe[2];
  // Close-on-exec keeps both ends from slipping into the child under their own numbers; the read
  // end is handed over separately as fd3.
  if (::pipe2(keyPipe, O_CLOEXEC) != 0) return Unexpected(errors::New("pipe failed"));
  // The key is written before there is a reader, which works while it fits in the pipe's buffer.
  // The write end is then closed, so the child meets the end of the file right after the key.
  if (::write(keyPipe[1], payloadKey.data(), payloadKey.size()) != static_cast<ssize_t>(payloadKey.size())) {
    return Unexpected(errors::New("cannot hand over the payload key"));
  }
  ::close(keyPipe[1]);
  job::LocalCommand lc;
  lc.cmd.path = launcherBinary;
  // The first argument is the program's own name, as argv[0] is by convention.
  lc.cmd.args = {launcherBinary, d + "/launcher.conf"};
  lc.cmd.env = {"PATH=/usr/bin:/bin", "ZQ_LOG_CONF_FILE=" + d + "/logging.conf"};
  lc.fd3 = keyPipe[0];
  auto started = job::StartLocalProcess(std::move(lc));
  ::close(keyPipe[0]);
  if (!started) return Unexpected(started.error());
  // Handing the process over before the wait below means that a launcher which does not come up is
  // stopped by the destructor on the way out.
  l->proc = std::move(*started);

  HY_TRY_ASSIGN(auto client, l->NewTestClient());
  l->ctx = std::make_shared<Context>();
  l->ctx->Config.URL = l->url;
  l->ctx->Config.Cluster = plugin.clusterName;
  l->ctx->Config.KubernetesDefaultServiceAccount = "default";
  l->ctx->Client = client;
  // A steady clock, so a change of the system time neither shortens nor lengthens the wait. With
  // 50 ms pauses there is room for about 200 tries at most, and the limit is looked at only
  // between requests.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    httpclient::Request req;
    req.URL = l->url + "/v1/status";
    auto r = client->Do(req);
    // While the launcher is starting, a failed request is expected and counts as not ready yet, as
    // does any status but 200.
    if (r && (*r)->Status == 200) break;
    if (std::chrono::steady_clock::now() > until) return Unexpected(errors::New("the launcher did not come up"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return l;
}

// The launcher and its local plug-in from the given programs, running jobs
// under cellwarden, as serverUser once it listens.
inline Result<std::unique_ptr<LocalLauncher>> StartLocalLauncher(const std::string& launcherBinary,
                                                                 const std::string& pluginBinary,
                                                                 const std::string& cellwarden,
                                                                 const std::string& payloadKey,
                                                                 const std::string& serverUser = "nobody") {
  // The program's path is captured by value, while the directory and cookie file come from the
  // argument, because they do not exist until StartTestLauncher makes them.
  TestPlugin local{"Local", "local", pluginBinary, [cellwarden](const LocalLauncher& l) {
                     // Names the same cookie key file as launcher.conf, so launcher and plug-in
                     // work with one key.
                     return Sprintf("\ncellwarden-path=%s\nscratch-path=%s/scratch/Local\nsecure-cookie-key-file=%s\n",
                                    cellwarden, l.dir, l.cookieFile);
                   }};
  return StartTestLauncher(launcherBinary, local, payloadKey, serverUser);
}

// The launcher and its Kubernetes plug-in, running jobs in namespace ns of
// the cluster at apiURL.
inline Result<std::unique_ptr<LocalLauncher>> StartKubernetesLauncher(const std::string& launcherBinary,
                                                                      const std::string& pluginBinary,
                                                                      const std::string& apiURL, const std::string& ns,
                                                                      const std::string& payloadKey,
                                                                      const std::string& serverUser = "nobody") {
  // The same serverUser goes into this text and, through the call below, into launcher.conf, so
  // the two files agree on it.
  TestPlugin k8s{"Kubernetes", "kubernetes", pluginBinary, [=](const LocalLauncher& l) {
                   // An expiry of 0.25 hours is 15 minutes.
                   return Sprintf("\nserver-user=%s\nscratch-path=%s/scratch/Kubernetes\napi-url=%s\n"
                                  "kubernetes-namespace=%s\nverify-ssl-certs=1\njob-expiry-hours=0.25\n",
                                  serverUser, l.dir, apiURL, ns);
                 }};
  return StartTestLauncher(launcherBinary, k8s, payloadKey, serverUser);
}

}  // namespace halyard::launcher::testing
