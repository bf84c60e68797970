// A throwaway ClickHouse server for tests: Debian's clickhouse-server in a
// temporary folder with a configuration of its own, listening on loopback
// only, started once per test program and stopped when it exits. Only tests
// include this.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "httpclient/httpclient.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/testing/ports.h"

namespace halyard::otelcol::testing {

// Runs one real server as a child process and queries it over HTTP. Shared builds the single
// object and remembers a failed start; start writes the two configuration files, forks, and polls
// through Query until the server answers. The destructor ends the process first and removes the
// folder second.
inline constexpr const char* kClickHouseServer = "/usr/sbin/clickhouse-server";

class ClickHouseServer {
 public:
  // The program's server, started on first use; an error (the program is
  // missing, or it did not answer within 20 s) tells the test to skip.
  [[nodiscard]] static Result<ClickHouseServer*> Shared() {
    // Both last until the program exits, when destroying server stops the process. A stored
    // failure makes later calls return at once instead of waiting through another start.
    static std::unique_ptr<ClickHouseServer> server;
    static std::optional<Error> failed;
    if (server == nullptr && !failed) {
      // The constructor is private, so std::make_unique could not call it.
      auto s = std::unique_ptr<ClickHouseServer>(new ClickHouseServer());
      if (Status st = s->start(); !st) {
        failed = st.error();
      } else {
        server = std::move(s);
      }
    }
    if (failed) return Unexpected(*failed);
    return server.get();
  }

  ~ClickHouseServer() {
    // With pid_ at -1, kill would signal every process the user may signal. Waiting for the
    // child's end keeps it from writing into the folder while that is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  // The HTTP interface's base URL.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

  // The answer to sql (FORMAT JSONEachRow gives a JSON line per row).
  [[nodiscard]] Result<std::string> Query(const std::string& sql) const {
    httpclient::Request r;
    r.Method = "POST";
    r.URL = Endpoint() + "/";
    r.Body = sql;
    r.Timeout = std::chrono::seconds(10);
    HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(r)));
    // The body is read before the status is tested, because on a refused query it holds the
    // server's message, which goes into the error.
    HY_TRY_ASSIGN(std::string text, httpclient::ReadAll(resp->Body()));
    const int status = resp->Status;
    resp->Close();
    if (status != 200) return Unexpected(errors::New(Sprintf("HTTP %d: %s", status, text)));
    return text;
  }

 private:
  ClickHouseServer() = default;

  [[nodiscard]] Status start() {
    if (::access(kClickHouseServer, X_OK) != 0) {
      return Unexpected(errors::New(Sprintf("%s is not installed (scripts/install-deps)", kClickHouseServer)));
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyard-clickhouse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Unexpected(errors::New("cannot make a temporary folder"));
    // mkdtemp has replaced the X's in tmpl by now. Setting dir_ after its success means the
    // destructor removes no folder but one made here.
    dir_ = tmpl;
    httpPort_ = util::testing::FreeLoopbackPort();
    const int tcpPort = util::testing::FreeLoopbackPort();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(dir_ + "/config.xml") << Sprintf(R"(<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>%s/server.log</log><errorlog>%s/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>%d</http_port>
  <tcp_port>%d</tcp_port>
  <path>%s/data/</path>
  <tmp_path>%s/tmp/</tmp_path>
  <format_schema_path>%s/format_schemas/</format_schema_path>
  <mark_cache_size>5368709</mark_cache_size>
  <users_config>users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
</yandex>
)", dir_, dir_, httpPort_, tcpPort, dir_, dir_, dir_);
    std::ofstream(dir_ + "/users.xml") << R"(<?xml version="1.0"?>
<yandex>
  <profiles><default></default></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile>
    <quota>default</quota></default></users>
  <quotas><default></default></quotas>
</yandex>
)";
    // Built before the fork, so that the child need not allocate memory between fork and exec.
    const std::string config = "--config-file=" + dir_ + "/config.xml";
    pid_ = ::fork();
    // _exit, unlike exit, runs none of the test program's exit handlers or static destructors in
    // the child.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed test leaves no server behind
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kClickHouseServer, kClickHouseServer, config.c_str(), nullptr);
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The child is already reaped and its number may be reused, so the destructor must not
        // signal it.
        pid_ = -1;
        return Unexpected(errors::New("clickhouse-server exited; see " + dir_ + "/error.log"));
      }
      // A refused connection just means another round. The deadline is tested between rounds, so a
      // query begun shortly before it can still finish.
      if (auto ok = Query("SELECT 1"); ok && *ok == "1\n") return Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Unexpected(errors::New("clickhouse-server did not answer within 20 s"));
  }

  std::string dir_;
  int httpPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace halyard::otelcol::testing
