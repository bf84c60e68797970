/*
 * Exchanges the session token of the content for identity tokens and hands the results to the
 * child as environment entries. SetupWorkloadIdentity drives it: for Vault it trades the identity
 * token for a client token and passes that by value, while for the file kinds it passes a path
 * whose contents a detached thread keeps fresh. HTTP requests go through a Sender; the one built
 * here starts a companion program per request and talks JSON with it over two pipes.
 * NewHalyardClient checks the settings first, and a null client turns the whole setup off.
 */
#include "session/workload_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "session/payload.h"
#include "util/fmt.h"
#include "util/spawn.h"

namespace halyard::session {

// Returned before any request is made when the client was built with an empty session token.
const Error ErrNoContentSessionToken = errors::New("no content session token available to exchange");

namespace {

// Encodes one form value: "a/b c" becomes "a%2Fb+c", where '/' is 0x2F and its two halves index
// hex as 2 and 15. The loop takes unsigned char because a negative value would be invalid for
// isalnum and would index outside hex.
std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// Reads until end of file. A read error other than EINTR also ends the loop, and the bytes
// gathered so far are returned, so callers have to judge the content themselves.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class defaultHalyardClient final : public HalyardClient {
 public:
  defaultHalyardClient(std::string url, std::string apiKey, std::string sessionToken, Sender send)
      : url_(std::move(url)), apiKey_(std::move(apiKey)), sessionToken_(std::move(sessionToken)), send_(std::move(send)) {}

  Result<IdentityToken> GetIdentityToken(const std::string& integration) override {
    if (sessionToken_.empty()) return Unexpected(ErrNoContentSessionToken);
    OutboundRequest req;
    std::string base = url_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.url = base + "/__api__/v1/oauth/integrations/credentials";
    req.headers = {{"Authorization", "Key " + apiKey_}, {"Content-Type", "application/x-www-form-urlencoded"}};
    // Keys in alphabetical order.
    req.body = "audience=" + formEscape(integration) +
               "&grant_type=" + formEscape("urn:ietf:params:oauth:grant-type:token-exchange") +
               "&requested_token_type=" + formEscape("urn:ietf:params:oauth:token-type:id_token") +
               "&subject_token=" + formEscape(sessionToken_) +
               "&subject_token_type=" + formEscape("urn:orvane:halyard:content-session-token");
    auto answer = send_(req);
    if (!answer) return Unexpected(Errorf("token exchange request failed: %w", answer.error()));
    // With exceptions off, a malformed body yields a discarded value, which fails the is_object
    // checks below. Those checks come first because value() throws on anything but an object.
    auto j = nlohmann::json::parse(answer->body, nullptr, false);
    if (answer->status == 200) {
      // A missing key falls back to null and so fails the type test. The lifetime must be a JSON
      // integer, so 3600 passes while "3600" and 3600.0 are refused.
      if (j.is_object() && j.value("access_token", nlohmann::json()).is_string() &&
          j.value("expires_in", nlohmann::json()).is_number_integer()) {
        IdentityToken t{j["access_token"].get<std::string>(), j["expires_in"].get<int64_t>()};
        if (!t.token.empty() && t.lifetimeSeconds != 0) return t;
      }
      return Unexpected(errors::New("unexpected token exchange response"));
    }
    // Outside status 200 the server's own error text is preferred; the bare status is reported
    // only when there is no non-empty string to show.
    if (j.is_object() && j.value("error", nlohmann::json()).is_string() && !j["error"].get<std::string>().empty()) {
      return Unexpected(Errorf("token exchange failed: %s", j["error"].get<std::string>()));
    }
    return Unexpected(Errorf("token exchange returned status %d", answer->status));
  }

 private:
  std::string url_, apiKey_, sessionToken_;
  Sender send_;
};

// Logs in with the identity token as jwt and returns the client token from auth.client_token. The
// namespace header is sent only when a namespace is set.
Result<std::string> vaultLogin(const std::string& tokenURL, const std::string& nameSpace, const std::string& role,
                               const std::string& jwt, const Sender& send) {
  OutboundRequest req;
  req.url = tokenURL;
  req.headers = {{"Content-Type", "application/json"}};
  if (!nameSpace.empty()) req.headers.emplace_back("X-Vault-Namespace", nameSpace);
  // The ordered type keeps insertion order, so jwt precedes role in the body.
  nlohmann::ordered_json body;
  body["jwt"] = jwt;
  body["role"] = role;
  req.body = body.dump();
  auto answer = send(req);
  if (!answer) return Unexpected(Errorf("Vault login request failed: %w", answer.error()));
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status == 200) {
    // contains is tested before indexing, because operator[] on a mutable object would insert a
    // null for a missing key.
    if (j.is_object() && j.contains("auth") && j["auth"].is_object() &&
        j["auth"].value("client_token", nlohmann::json()).is_string() &&
        !j["auth"]["client_token"].get<std::string>().empty()) {
      return j["auth"]["client_token"].get<std::string>();
    }
    return Unexpected(errors::New("unexpected Vault login response"));
  }
  if (j.is_object() && j.value("errors", nlohmann::json()).is_array() && !j["errors"].empty()) {
    std::string joined;
    for (const auto& e : j["errors"]) {
      if (!joined.empty()) joined += "; ";
      // Entries that are not strings are shown as JSON: ["denied", {"code": 7}] becomes denied;
      // {"code":7}.
      joined += e.is_string() ? e.get<std::string>() : e.dump();
    }
    return Unexpected(errors::New(joined));
  }
  return Unexpected(Errorf("request failed with status %d", answer->status));
}

// Writes the token beside the file (0600) and renames it into place, so a
// reader never sees an empty or half-written token.
Status writeTokenFile(const std::string& path, const std::string& token) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on creating the file, which is why a leftover from an interrupted run is
  // unlinked first. The mode is set at creation, so the token is at no time readable by other
  // users through looser bits.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", tmp, std::strerror(errno)));
  bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  // Saved here because close and unlink may overwrite errno.
  const int writeErr = errno;
  // close stands on the left of && so that the descriptor is released even after a failed write;
  // its own failure counts as a write failure too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("write %s: %s", tmp, std::strerror(writeErr)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("rename %s: %s", path, std::strerror(e)));
  }
  return Ok();
}

// One service that reads its token from a file. A non-empty guidVar in the environment switches it
// on, and childVar is the variable that tells the child where the file is.
struct fileKind {
  const char* guidVar;
  const char* name;  // Databricks, Azure
  const char* dir;   // databricks, azure
  const char* childVar;
};

// Fetches and writes the first token before returning, so a bad setup is reported to the caller
// and the file exists before the child learns its path. Later tokens replace the contents of that
// same path, which keeps the child's variable valid.
Result<std::string> startFileToken(SessionLogger& logger, std::shared_ptr<HalyardClient> client,
                                   const std::vector<std::string>& env, const fileKind& kind,
                                   const std::string& integration) {
  const std::string tmpdir = GetEnvValue(env, "TMPDIR");
  // TMPDIR=/tmp/job with the Azure kind gives /tmp/job/azure/id_token. Without TMPDIR the
  // directory is relative to the current one.
  const std::string dir = tmpdir.empty() ? std::string(kind.dir) : tmpdir + "/" + kind.dir;
  const std::string path = dir + "/id_token";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Unexpected(Errorf("mkdir %s: %s", dir, ec.message()));
  ::chmod(dir.c_str(), 0700);
  auto first = client->GetIdentityToken(integration);
  if (!first) return Unexpected(Errorf("failed to get workload identity token for %s: %w", kind.name, first.error()));
  if (Status st = writeTokenFile(path, first->token); !st) {
    return Unexpected(Errorf("failed to write identity token file: %w", st.error()));
  }
  const std::string name = kind.name;
  // The thread has no stop condition and runs until the process ends. It shares ownership of the
  // client but holds logger by reference, so logger must outlive it. With both file kinds on, two
  // such threads use one client, so the client and its Sender must allow concurrent calls.
  std::thread([&logger, client, integration, path, name, lifetime = first->lifetimeSeconds] {
    auto wait = RefreshWait(lifetime);
    for (;;) {
      std::this_thread::sleep_for(wait);
      auto next = client->GetIdentityToken(integration);
      if (!next) {
        logger.Printf("Warning: Failed to refresh workload identity token for %s: %s", name, next.error());
        // A failed fetch or write is retried after 30 seconds. The previous token file stays in
        // place meanwhile, since only a successful rename replaces it.
        wait = std::chrono::seconds(30);
        continue;
      }
      if (Status st = writeTokenFile(path, next->token); !st) {
        logger.Printf("Warning: Failed to write workload identity token for %s: %s", name, st.error());
        wait = std::chrono::seconds(30);
        continue;
      }
      logger.Printf("Refreshed workload identity token for %s", name);
      wait = RefreshWait(next->lifetimeSeconds);
    }
  }).detach();
  return path;
}

}  // namespace

// Names the companion beside the running executable: /opt/h/helper gives
// /opt/h/halyard-session-identity. If the link cannot be read, the bare name is returned.
std::string DefaultCompanionPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "halyard-session-identity";
  // readlink adds no terminating zero, so the length comes from its result.
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "halyard-session-identity";
}

// Each call of the returned function runs one companion process: the request goes to its stdin,
// the reply is read from its stdout, then it is collected. It blocks until the companion closes
// its output.
Sender CompanionSender(std::string companion) {
  return [companion](const OutboundRequest& req) -> Result<OutboundAnswer> {
    nlohmann::json headers = nlohmann::json::object();
    // Headers become an object, so a repeated name keeps its last value.
    for (const auto& [k, v] : req.headers) headers[k] = v;
    const std::string input =
        nlohmann::json{{"method", req.method}, {"url", req.url}, {"headers", headers}, {"body", req.body}}.dump();
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of spawned programs. A companion holding a
    // copy of in[1] would never see the end of its own input.
    if (::pipe2(in, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
    }
    util::Command cmd;
    cmd.path = companion;
    cmd.args = {companion};
    for (char** e = environ; *e != nullptr; ++e) {
      // Only PATH and the certificate settings are passed on, so keys and tokens in this process's
      // environment do not reach the companion that way.
      if (std::string_view(*e).starts_with("SSL_CERT_") || std::string_view(*e).starts_with("PATH=")) {
        cmd.env.emplace_back(*e);
      }
    }
    util::SpawnFiles files;
    files.stdin_fd = in[0];
    files.stdout_fd = out[1];
    // The child's two ends are closed here right after the spawn, whether it worked or not. While
    // the parent kept out[1] open, readAll would never reach end of file.
    auto pid = util::Spawn(cmd, files);
    ::close(in[0]);
    ::close(out[1]);
    if (!pid) {
      ::close(in[1]);
      ::close(out[0]);
      return Unexpected(pid.error());
    }
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // Read to the end before waiting: a companion with a reply larger than the pipe buffer would
    // block on writing and never exit.
    const std::string reply = readAll(out[0]);
    ::close(out[0]);
    (void)util::Wait(*pid);
    auto j = nlohmann::json::parse(reply, nullptr, false);
    // The reply alone decides the outcome; the exit status is not looked at. Empty or malformed
    // output ends here.
    if (!j.is_object()) return Unexpected(errors::New("the identity helper gave no answer"));
    if (j.contains("error")) return Unexpected(errors::New(j.value("error", "")));
    return OutboundAnswer{j.value("status", 0), j.value("body", "")};
  };
}

// Checks the server address and key up front, the address only for its scheme. A missing session
// token is accepted here and shows up at the first GetIdentityToken.
Result<std::shared_ptr<HalyardClient>> NewHalyardClient(const std::vector<std::string>& env, Sender send) {
  const std::string server = GetEnvValue(env, "HALYARD_SERVER");
  if (server.empty()) return Unexpected(Errorf("%q is missing or empty", "HALYARD_SERVER"));
  if (!server.starts_with("http://") && !server.starts_with("https://")) {
    return Unexpected(Errorf("%q is not a valid URL: %s", "HALYARD_SERVER", "unsupported scheme"));
  }
  const std::string key = GetEnvValue(env, "HALYARD_API_KEY");
  if (key.empty()) return Unexpected(Errorf("%q is missing or empty", "HALYARD_API_KEY"));
  return std::shared_ptr<HalyardClient>(std::make_shared<defaultHalyardClient>(
      server, key, GetEnvValue(env, "HALYARD_CONTENT_SESSION_TOKEN"), std::move(send)));
}

std::chrono::seconds RefreshWait(int64_t lifetimeSeconds) {
  // A short lifetime would make the wait zero and the refresher spin.
  return std::chrono::seconds(std::max<int64_t>({lifetimeSeconds - 300, lifetimeSeconds / 2, 30}));
}

// Returns the NAME=value entries to add for the child. Services without an integration id are
// skipped, and the first failure ends the setup with an error instead of a partial list.
Result<std::vector<std::string>> SetupWorkloadIdentity(SessionLogger& logger, std::shared_ptr<HalyardClient> client,
                                                       const std::vector<std::string>& env, Sender send) {
  std::vector<std::string> vars;
  if (!client) return vars;
  if (const std::string guid = GetEnvValue(env, "HALYARD_VAULT_INTEGRATION_GUID"); !guid.empty()) {
    const std::string tokenURL = GetEnvValue(env, "HALYARD_VAULT_TOKEN_URL");
    if (tokenURL.empty()) return Unexpected(Errorf("%q is missing or empty", "HALYARD_VAULT_TOKEN_URL"));
    const std::string role = GetEnvValue(env, "HALYARD_VAULT_ROLE");
    if (role.empty()) return Unexpected(Errorf("%q is missing or empty", "HALYARD_VAULT_ROLE"));
    auto id = client->GetIdentityToken(guid);
    if (!id) return Unexpected(Errorf("failed to get workload identity token for Vault: %w", id.error()));
    // The login uses send directly, since it goes to the Vault address and not through the client.
    // The resulting token is passed by value and is not refreshed.
    auto token = vaultLogin(tokenURL, GetEnvValue(env, "VAULT_NAMESPACE"), role, id->token, send);
    if (!token) return Unexpected(Errorf("failed to authenticate to Vault: %w", token.error()));
    logger.Printf("Workload identity configured for Hashicorp Vault");
    vars.push_back("VAULT_TOKEN=" + *token);
  }
  static const fileKind kinds[] = {
      {"HALYARD_DATABRICKS_INTEGRATION_GUID", "Databricks", "databricks", "DATABRICKS_OIDC_TOKEN_FILEPATH"},
      {"HALYARD_AZURE_INTEGRATION_GUID", "Azure", "azure", "AZURE_FEDERATED_TOKEN_FILE"}};
  for (const fileKind& kind : kinds) {
    const std::string guid = GetEnvValue(env, kind.guidVar);
    if (guid.empty()) continue;
    HY_TRY_ASSIGN(std::string path, startFileToken(logger, client, env, kind, guid));
    logger.Printf("Workload identity configured for %s", kind.name);
    vars.push_back(std::string(kind.childVar) + "=" + path);
  }
  return vars;
}

}  // namespace halyard::session
