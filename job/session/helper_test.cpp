// The built in-session helper as a real process: payloads sealed by the
// server's encrypter, the key on a socket pair as descriptor 3, real
// children, signals and loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "job/session/key_channel.h"
#include "job/session/payload.h"
#include "util/crypt/ca.h"
#include "util/crypt/session_tls.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/spawn.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"
#include "util/testing/ports.h"
#include "util/testing/shell.h"

namespace halyard::job::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The key that the Helper class sends by default and that Sealed uses by default, so values can be
// opened unless a test picks another key on purpose.
const std::string kKey(32, 'K');

std::string Sealed(const std::string& value, const std::string& key = kKey) {
  return NewEncrypter(key).value()->Encrypt(value).value();
}

// Seals the values but leaves the names and the child's input readable, as the payload format
// expects.
std::string PayloadJSON(const std::vector<std::pair<std::string, std::string>>& vars, const std::string& in) {
  InputPayload p;
  p.Stdin = in;
  // Makes the environment present even when vars is empty, so the payload carries an empty list
  // instead of none.
  p.Environment.emplace();
  for (const auto& [n, v] : vars) p.Environment->push_back({n, Sealed(v)});
  return p.JSON();
}

// Drops the timestamps of job.stdout lines, checking each has one.
std::vector<std::string> Untimed(const std::string& text) {
  // Matches a date with slashes, a time with nine fraction digits and one space, so "2026/03/04
  // 05:06:07.000000089 now" is reduced to "now".
  static const std::regex ts(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{9} )");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Text after the last newline counts as a line too, while a final newline adds no empty one,
    // because the loop stops when pos reaches the end.
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::smatch m;
    // An unstamped line is kept and marked instead of dropped, so the comparison in the test fails
    // and shows which line it was.
    out.push_back(std::regex_search(line, m, ts) ? line.substr(m.length()) : "NO TIMESTAMP: " + line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// With keyFd off the helper gets neither the key nor the options -p and -key-fd. With closeStdin
// off the writing end of its input stays open, so it does not see the end of its input.
struct HelperOptions {
  bool keyFd = true;
  bool closeStdin = true;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
};

// Owns one helper process, the caller's end of its socket pair and the temporary directory with
// its output. The constructor starts the process and writes its whole input; tests then poll the
// files or call Wait. Members are destroyed after the destructor's body, so the process is gone
// before its directory is removed.
class Helper {
 public:
  Helper(std::vector<std::string> args, const std::string& stdinText, HelperOptions opts = {}) {
    // A helper that refuses its options exits before reading its input.
    ::signal(SIGPIPE, SIG_IGN);
    int sp[2];
    if (opts.keyFd) {
      // The channel is made with the key, and both ends come back: one stays with the test and the
      // other becomes the helper's descriptor 3.
      auto ch = NewKeyChannel(kKey);
      EXPECT_TRUE(ch) << ch.error().Message();
      sp[0] = ch->serverEnd;
      sp[1] = ch->helperEnd;
    } else {
      // A plain pair still fills descriptor 3, but no key is written to it.
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    }
    callerEnd_ = sp[0];
    int in[2];
    // Close-on-exec matters for the writing end: if the helper inherited it, its input would never
    // end, even after the test closed its own copy.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    int out = ::open((dir_ / "helper.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open((dir_ / "helper.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    util::Command cmd;
    cmd.path = HALYARD_SESSION_BINARY;
    // Port 0 lets the system choose a free port, so tests can run side by side; Port() finds the
    // number in the log.
    cmd.args = {"halyard-session", "-d", dir_.path(), "-a", "127.0.0.1:0"};
    if (opts.keyFd) cmd.args.insert(cmd.args.end(), {"-p", "-key-fd", "3"});
    // Placed after the defaults, so a test can give an option again, as the "/no/such/dir" case
    // does with -d.
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = opts.env;
    cmd.dir = dir_.path();
    util::SpawnFiles files;
    files.stdin_fd = in[0];
    files.stdout_fd = out;
    files.stderr_fd = err;
    // The first extra file follows the three standard ones and so becomes descriptor 3, the number
    // named in "-key-fd 3".
    files.extra = {sp[1]};
    auto pid = util::Spawn(cmd, files);
    EXPECT_TRUE(pid) << pid.error().Message();
    // The -1 keeps the destructor from signalling anything when the start failed.
    pid_ = pid ? *pid : -1;
    ::close(in[0]);
    ::close(out);
    ::close(err);
    ::close(sp[1]);
    // The test's copy of the reading end is closed by now, so if the helper has exited the write
    // fails and the loop ends, instead of blocking on a full pipe. A write may also take just part
    // of the text, hence the running count.
    size_t done = 0;
    while (done < stdinText.size()) {
      ssize_t n = ::write(in[1], stdinText.data() + done, stdinText.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (opts.closeStdin) {
      ::close(in[1]);
    } else {
      // Held until the destructor, so the helper waits for more input for as long as the test
      // needs.
      stdinKeep_ = in[1];
    }
  }
  ~Helper() {
    // Once Wait has collected the process its id may be given to another one, so it must not be
    // signalled again.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdinKeep_ >= 0) ::close(stdinKeep_);
    ::close(callerEnd_);
  }

  // The exit status, or -1 when the helper outlives the limit.
  int Wait(std::chrono::milliseconds limit = 20s) {
    // Polls without blocking, so a helper that hangs costs the test the limit and no more; the
    // steady clock is not moved by changes to the system time.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        waited_ = true;
        // Follows the shell's convention: death by SIGKILL gives 128 + 9 = 137. A helper that
        // exits with 137 by itself gives the same number.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Reads the file afresh on each call, so a test can watch the log grow while the helper runs.
  std::string Err() const { return util::testing::ReadFile(dir_ / "helper.err"); }
  std::string Out() const { return util::testing::ReadFile(dir_ / "helper.out"); }
  // Written by the helper itself into the directory passed with -d, unlike helper.out, which is
  // its redirected standard output.
  std::string JobStdout() const { return util::testing::ReadFile(dir_ / "job.stdout"); }
  std::string Path(const std::string& rel) const { return dir_ / rel; }
  int CallerEnd() const { return callerEnd_; }

  // Waits until the helper's log holds text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    // A false result means the time ran out, so callers usually print the log next to the failed
    // check.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The endpoint's port, from the verbose log.
  int Port() const {
    // The line appears in the verbose log, so a test has to pass -v to use this; otherwise the
    // wait runs out and the result is -1.
    if (!WaitForLog("Starting server on 127.0.0.1:")) return -1;
    std::string e = Err();
    // Moves past the searched text to the digits, where atoi stops at the first character that is
    // not one.
    size_t at = e.find("Starting server on 127.0.0.1:") + std::strlen("Starting server on 127.0.0.1:");
    return std::atoi(e.c_str() + at);
  }

 private:
  util::testing::TempDir dir_;
  pid_t pid_ = -1;
  bool waited_ = false;
  int callerEnd_ = -1;
  int stdinKeep_ = -1;
};

// One request over plain HTTP; the whole answer, head and body.
std::string HttpGet(int port, const std::string& path, const std::string& extraHeaders = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // "Connection: close" makes the server end the connection, which is what stops the read loop
  // below. Each extra header must bring its own "\r\n", because the blank line that ends the head
  // follows directly.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp;
}

// The head ends at the first blank line, and the 4 skips its "\r\n\r\n"; an answer without one,
// such as "connect failed", gives an empty body.
std::string Body(const std::string& resp) {
  size_t at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

// What the command printed, then its exit status as "exit=N".
std::string runShell(const std::string& command) {
  util::testing::ShellResult r = util::testing::RunShell(command);
  // The newline is added even if the output already ends in one, so a command that prints "ok\n"
  // gives "ok\n\nexit=0". Tests that compare the whole text have to allow for the blank line.
  return r.output + "\nexit=" + std::to_string(r.status);
}

// The child's own status 3 is what the helper has to exit with, and each line the script prints
// checks one part of the payload.
TEST(Helper, RunsTheChildWithTheSealedEnvironmentAndReportsItsId) {
  // SESSION_TLS_KEY must not reach the child, so its grep counts 0. PATH is set here to differ
  // from the helper's own, so "path=/bin" shows that the payload's value is used.
  std::string payload = PayloadJSON({{"SECRET", "s3cret"}, {"SESSION_TLS_KEY", "private"}, {"PATH", "/bin"}},
                                    "from stdin\n");
  Helper h({"-v", "-g", "1", "--", "/bin/sh", "-c",
            "cat; echo \"secret=$SECRET\"; echo \"path=$PATH\"; env | grep -c SESSION_TLS; exit 3"},
           payload);
  // At 200,000 bytes the input is larger than a Linux pipe's usual 65,536, so neither the read nor
  // the hand-over to the child can be done in one fill.
  Helper big({"--", "/bin/sh", "-c", "wc -c"}, PayloadJSON({}, std::string(200000, 'i')));
  EXPECT_EQ(big.Wait(), 0) << big.Err();
  EXPECT_EQ(Untimed(big.JobStdout()), (std::vector<std::string>{"200000"}));
  ASSERT_EQ(h.Wait(), 3) << h.Err();
  EXPECT_EQ(Untimed(h.JobStdout()), (std::vector<std::string>{"from stdin", "secret=s3cret", "path=/bin", "0"}))
      << h.JobStdout();
  // The helper's own output carries the same lines.
  EXPECT_EQ(h.Out(), h.JobStdout());

  // Can be read after the helper has exited, because the socket keeps what was written to it.
  auto pid = ReadChildPid(h.CallerEnd());
  ASSERT_TRUE(pid) << pid.error().Message();
  // The closing brace is part of the search, so 123 does not match a logged 1234.
  EXPECT_NE(h.Err().find("ChildPid:" + std::to_string(*pid) + "}"), std::string::npos) << h.Err();
  char more;
  // A result of 0 means the end of the stream: the helper's end is closed and nothing followed the
  // id.
  EXPECT_EQ(::read(h.CallerEnd(), &more, 1), 0) << "only the child's id is written";
  // A further read meets the closed stream at once, which gives an error and not a made-up id.
  auto none = ReadChildPid(h.CallerEnd());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the session helper reported no process id");
  EXPECT_NE(h.Err().find("[halyard-session] Halyard Session v"), std::string::npos);
  EXPECT_NE(h.Err().find("[halyard-session] Exit code: 3"), std::string::npos);
}

// Each case must end with its own status and message before a child exists. The statuses are
// grouped: 1 for options and programs that cannot be used, 100 for the job files, 102 for the
// input, 103 for TLS and 104 for workload identity.
TEST(Helper, HostileInputStartsNoChild) {
  // Leaves a file behind as proof if a child runs after all; the two scripts below do the same.
  const std::string child = "touch started";
  util::testing::TempDir files;
  // This script lacks the execute permission and the next one lacks its first line, so each fails
  // to start for a different reason.
  util::testing::WriteFile(files / "noexec", "#!/bin/sh\ntouch started\n", 0644);
  util::testing::WriteFile(files / "noshebang", "touch started\n", 0755);
  // Well formed in all other ways, so the wrong key is the sole reason for the failure.
  InputPayload otherKey;
  otherKey.Environment = std::vector<launcher::EnvironmentValue>{{"A", Sealed("v", std::string(32, 'x'))}};
  InputPayload notBase64;
  notBase64.Environment = std::vector<launcher::EnvironmentValue>{{"B", "%%%"}};
  InputPayload tooShort;
  // The 39 bytes are valid Base64 and one short of the 40 in the case's name, so decoding succeeds
  // and the length check has to catch it.
  tooShort.Environment = std::vector<launcher::EnvironmentValue>{{"C", util::Base64Encode(std::string(39, 'c'))}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Cases about something other than the input send "null", a valid document without environment
    // or input, so they get past the parsing.
    std::string payload;
    int status;
    // Searched for anywhere in the log; some entries stop where the text of a library or of the
    // system would follow.
    std::string message;
    bool keyFd = true;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  } cases[] = {
      {"sealed under another key", {"/bin/sh", "-c", child}, otherKey.JSON(), 102,
       "Error: Unable to parse environment variables from STDIN: unable to decrypt variable A"},
      {"not base64", {"/bin/sh", "-c", child}, notBase64.JSON(), 102,
       "Error: Unable to parse environment variables from STDIN: unable to decrypt variable B"},
      {"under 40 bytes", {"/bin/sh", "-c", child}, tooShort.JSON(), 102,
       "Error: Unable to parse environment variables from STDIN: unable to decrypt variable C"},
      {"no key descriptor", {"/bin/sh", "-c", child}, PayloadJSON({{"D", "v"}}, ""), 102,
       "Error: Unable to parse environment variables from STDIN: unable to decrypt variable D", false},
      {"not JSON", {"/bin/sh", "-c", child}, "{\"Stdin\": ", 102, "Error: unable to parse STDIN: "},
      {"empty input", {"/bin/sh", "-c", child}, "", 102, "Error: unable to parse STDIN: unexpected end of JSON input"},
      {"breadcrumb without colon", {"-b", "content-id", "/bin/sh", "-c", child}, "null", 1,
       "Breadcrumb must be provided as key:value: content-id"},
      {"frequency zero", {"-f", "0", "/bin/sh", "-c", child}, "null", 1,
       "Error: The measurement frequency must be greater than zero."},
      {"no program", {"-v"}, "null", 1, "Error: Insufficient arguments. Try 'halyard-session --help' for more information."},
      {"unreadable start time", {"-t", "yesterday", "/bin/sh", "-c", child}, "null", 1,
       "Error: Unable to parse the start-time argument: "},
      {"no execute permission", {files / "noexec"}, "null", 1,
       "Error: Unable to start command; confirm the path is executable: fork/exec " + files / "noexec" +
           ": permission denied"},
      {"script without #!", {files / "noshebang"}, "null", 1,
       "Error: Unable to start command; confirm the path is a valid executable or shell script with #! header: "
       "fork/exec " + files / "noshebang" + ": exec format error"},
      {"job files cannot be made", {"-d", "/no/such/dir", "/bin/sh", "-c", child}, "null", 100,
       "Error: Unable to create stdout file: open /no/such/dir/job.stdout: no such file or directory"},
      {"TLS required without a certificate", {"-tls", "/bin/sh", "-c", child}, "null", 103,
       "Error: TLS is required, but no TLS certificate or key was provided."},
      {"workload identity", {"/bin/sh", "-c", child},
       PayloadJSON({{"HALYARD_SERVER", "http://127.0.0.1:3939"}, {"HALYARD_API_KEY", "k"},
                    {"HALYARD_VAULT_INTEGRATION_GUID", "g"}},
                   ""),
       104, "Error: Failed to set up workload identity: \"HALYARD_VAULT_TOKEN_URL\" is missing or empty"},
      {"bad TLS pair", {"/bin/sh", "-c", child},
       PayloadJSON({{"SESSION_TLS_CERT", "not a certificate"}, {"SESSION_TLS_KEY", "not a key"}}, ""), 103,
       "Error: Unable to create TLS certificate pair: failed to load TLS certificate and key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Helper for each case brings a fresh directory, so a "started" file cannot be left
    // over from an earlier case.
    HelperOptions o;
    o.keyFd = c.keyFd;
    o.env = c.env;
    Helper h(c.args, c.payload, o);
    EXPECT_EQ(h.Wait(), c.status) << h.Err();
    EXPECT_NE(h.Err().find(c.message), std::string::npos) << h.Err();
    // The child would have made the file in the helper's working directory.
    EXPECT_FALSE(fs::exists(h.Path("started")));
  }
}

// The limit applies to the end of the input and not to the document, which is complete from the
// start.
TEST(Helper, InputThatNeverEndsFailsAfterTheLimit) {
  HelperOptions o;
  // Keeps the pipe open, so the helper cannot tell that nothing more will come.
  o.closeStdin = false;
  auto start = std::chrono::steady_clock::now();
  Helper h({"-st", "1", "/bin/sh", "-c", "touch started"}, R"({"Stdin":"complete document"})", o);
  EXPECT_EQ(h.Wait(), 102) << h.Err();
  EXPECT_NE(h.Err().find("Error: child process STDIN did not arrive after 1s"), std::string::npos) << h.Err();
  // Well above the limit of 1 second, to allow for a slow machine, yet low enough to show that the
  // option was followed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fs::exists(h.Path("started")));
}

// The helper is still waiting for its input when the signal arrives, so there is no child to end
// and no job status to pass on.
TEST(Helper, ASignalBeforeTheSessionEndsTheHelperAsItsDefaultWould) {
  HelperOptions o;
  o.closeStdin = false;
  Helper h({"-st", "30", "/bin/sh", "-c", "touch started"}, "", o);
  // The line shows that the helper is running; the 30 seconds of -st then keep it waiting long
  // enough to be signalled.
  ASSERT_TRUE(h.WaitForLog("Halyard Session v")) << h.Err();
  h.Signal(SIGTERM);
  // 128 + 15 = 143, which is what Wait gives for a process that died of SIGTERM.
  EXPECT_EQ(h.Wait(5s), 128 + SIGTERM) << h.Err();
  EXPECT_FALSE(fs::exists(h.Path("started")));
}

// One script prints all the special cases in a known order, so each expected line is found by its
// index.
TEST(Helper, OutputIsTimestampedSplitAndRedacted) {
  const std::string script =
      "printf 'a\\r\\nb\\n'; head -c 10000 /dev/zero | tr '\\0' x; echo; "
      "echo 'get https://user:pw@example.com/p?token=abc#f done'; "
      "echo 'doc https://CRAN.R-Project.org/web?pkg=x'; "
      "echo 'ghost https://notgithub.com/a?x=1'; "
      "echo 'odd http://[::1/x?y=z'; "
      "printf 'last without newline'";
  Helper h({"--", "/bin/sh", "-c", script}, "null");
  ASSERT_EQ(h.Wait(), 0) << h.Err();
  // Untimed marks a line that has no timestamp, so the comparisons below also check the stamps.
  std::vector<std::string> lines = Untimed(h.JobStdout());
  // Counted before indexing: two short lines, the long one, four with addresses and the unfinished
  // last one.
  ASSERT_EQ(lines.size(), 8u) << h.JobStdout();
  // The carriage return before the newline is removed with it.
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  // Ten thousand characters stay in one line with one timestamp, not cut at some buffer size.
  EXPECT_EQ(lines[2], std::string(10000, 'x'));
  // The user part and the query are replaced, while the path and the fragment stay readable.
  EXPECT_EQ(lines[3], "get https://REDACTED@example.com/p?REDACTED#f done");
  // Here the query is kept, although the host is written with capitals.
  EXPECT_EQ(lines[4], "doc https://CRAN.R-Project.org/web?pkg=x");
  // Treated as an ordinary host, although its name ends like that of a well-known one, so its
  // query is removed.
  EXPECT_EQ(lines[5], "ghost https://notgithub.com/a?REDACTED");
  // The bracket is not closed, so this is not a valid address, and the text passes through
  // unchanged.
  EXPECT_EQ(lines[6], "odd http://[::1/x?y=z");
  EXPECT_EQ(lines[7], "last without newline");
  // The script's last output had no newline; the helper completes the line.
  EXPECT_EQ(h.JobStdout().back(), '\n');
}

// With a grace of 1 second the helper tries an interrupt and then kills; with 0 it kills straight
// away. Either way the log names the signal that was sent first.
TEST(Helper, TerminatedHelperKillsAChildThatIgnoresInterruptAfterTheGrace) {
  struct Case {
    std::string grace;
    std::string sent;
  } cases[] = {{"1", "interrupt"}, {"0", "killed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grace);
    // An ignored signal stays ignored across exec, so the sleep does not react to the interrupt
    // either. The exec also makes the sleep the helper's direct child.
    Helper h({"-g", c.grace, "/bin/sh", "-c", "trap '' INT; echo ready; exec sleep 30"}, "null");
    // The signal may be sent only after "ready" has been printed, since before that the trap might
    // not be set and an interrupt would end the shell.
    auto ready = std::chrono::steady_clock::now() + 5s;
    while (h.JobStdout().find("ready") == std::string::npos && std::chrono::steady_clock::now() < ready) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(h.JobStdout().find("ready"), std::string::npos) << h.Err();
    auto start = std::chrono::steady_clock::now();
    h.Signal(SIGTERM);
    // 128 + 9: the kill that ended the child shows in the helper's own status.
    EXPECT_EQ(h.Wait(), 137) << h.Err();
    // Allows 2.5 seconds for the first case and 1.5 for the second, so a grace that ran too long
    // would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(std::stoi(c.grace)) + 1500ms);
    EXPECT_NE(h.Err().find("Received signal: terminated"), std::string::npos) << h.Err();
    EXPECT_NE(h.Err().find("Terminating subprocess with " + c.sent + " ..."), std::string::npos) << h.Err();
    EXPECT_NE(h.Err().find("Terminated subprocess with signal: killed"), std::string::npos) << h.Err();
  }
}

// Compares a child that dies by its own doing with one that the helper ends for being idle.
TEST(Helper, ChildStatusAndOutsideSignalsAreTheHelpersStatus) {
  // The shell kills itself, and the helper reports that as 128 + 9 = 137.
  Helper killed({"/bin/sh", "-c", "kill -9 $$"}, "null");
  EXPECT_EQ(killed.Wait(), 137) << killed.Err();
  // A child the helper ended never looks finished, even one that exits 0
  // on the interrupt.
  Helper idle({"-i", "1", "-g", "5", "/bin/sh", "-c", "trap 'exit 0' INT; while :; do sleep 0.05; done"}, "null");
  // No ping arrives for 1 second, so the helper interrupts the child. The trap exits with 0, yet
  // the status is 128 + 2 = 130.
  EXPECT_EQ(idle.Wait(5s), 128 + SIGINT) << idle.Err();
  EXPECT_NE(idle.Err().find("Canceling subprocess after ping idle duration exceeded ..."), std::string::npos);
}

// The shell exits at once, but its background job still holds the output pipe, so waiting for the
// pipe to close would take more than 3 seconds.
TEST(Helper, ADescendantHoldingThePipeIsDrainedForOneSecondOnly) {
  auto start = std::chrono::steady_clock::now();
  // "late" comes after 0.3 seconds and falls within the extra second; "too-late" would come after
  // about 3.3.
  Helper h({"/bin/sh", "-c", "(sleep 0.3; echo late; sleep 3; echo too-late) & echo now"}, "null");
  EXPECT_EQ(h.Wait(), 0) << h.Err();
  // The bound lies between the one second of draining and the 3.3 seconds that the background job
  // needs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(Untimed(h.JobStdout()), (std::vector<std::string>{"now", "late"}));
}

// Runs the plain HTTP endpoint with a child that just sleeps, and checks the ping answer, the
// counters and the breadcrumbs in one session.
TEST(Helper, PingAnswersTheSevenKeysAndMetricsCountIt) {
  Helper h({"-v", "-i", "30", "-b", "content-guid:g-1", "-b", "job-key:jk", "-b", "x:one-letter", "-t",
            "2026-01-02T03:04:05.123456789", "/bin/sh", "-c", "exec sleep 30"},
           "null");
  int port = h.Port();
  ASSERT_GT(port, 0) << h.Err();
  ASSERT_TRUE(h.WaitForLog("Starting stopper ...")) << h.Err();  // the child's metrics are registered by then
  std::string resp = HttpGet(port, "/ping");
  // rfind with position 0 tests whether the text starts with the given line.
  ASSERT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  // The ordered type keeps the keys as they were sent, so the next check covers their order as
  // well.
  auto body = nlohmann::ordered_json::parse(Body(resp));
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"child_process_pid", "child_process_start_time_seconds",
                                            "child_process_measurement_time_seconds",
                                            "child_process_idle_expiry_time_seconds", "child_process_cpu_seconds_total",
                                            "child_process_cpu_recent_fraction_used",
                                            "child_process_resident_memory_bytes"}));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // With -i 30 a ping moves the expiry to 30 seconds from now; the tolerance of 2 covers rounding
  // and the time between the answer and this check.
  EXPECT_NEAR(body["child_process_idle_expiry_time_seconds"].get<int64_t>(), now + 30, 2);
  EXPECT_EQ(Body(resp).back(), '\n');

  // The path must match exactly. This request is also not counted as a ping, as the count of 1
  // below shows.
  EXPECT_EQ(HttpGet(port, "/ping/").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  std::string metrics = Body(HttpGet(port, "/metrics"));
  EXPECT_NE(metrics.find("halyard_content_ping_count 1\n"), std::string::npos) << metrics;
  // The breadcrumb "x" is missing among the labels; the log check further down expects a warning
  // for it.
  EXPECT_NE(metrics.find("halyard_content_build_info{content_guid=\"g-1\",job_key=\"jk\"} 1\n"), std::string::npos);
  // The start time is 1767323045.123456789 seconds after the epoch, printed here with an exponent.
  // The search stops at the microseconds, because a double cannot hold all nine fraction digits at
  // that size.
  EXPECT_NE(metrics.find("halyard_content_requested 1.767323045123456"), std::string::npos);
  EXPECT_NE(metrics.find("child_process_resident_memory_bytes "), std::string::npos);
  // The scrape that is being answered is not yet counted, so the first one shows 0.
  EXPECT_NE(metrics.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"), std::string::npos);
  EXPECT_NE(h.Err().find("Invalid metric label for breadcrumb key x with value: one-letter"), std::string::npos);
  EXPECT_NE(h.Err().find("Content GUID: g-1"), std::string::npos);
  std::string gz = HttpGet(port, "/metrics", "Accept-Encoding: gzip\r\n");
  EXPECT_NE(gz.find("Content-Encoding: gzip\r\n"), std::string::npos);
  // A gzip stream begins with the byte 0x1f, so the body really is compressed and not just
  // labelled so.
  EXPECT_EQ(static_cast<unsigned char>(Body(gz)[0]), 0x1f);

  h.Signal(SIGTERM);
  // The session was ended without a -g option, and the status is that of a killed child, 137.
  EXPECT_EQ(h.Wait(), 128 + SIGKILL) << h.Err();
}

// The helper gets its certificate and key through the sealed environment, as a server would send
// them, and serves its endpoint with them.
TEST(Helper, TLSOneThreeOnlyWithALeafOfTheSessionAuthority) {
  auto ca = util::crypt::NewCA();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto texts = util::crypt::NewSessionTLSProvider(*ca)->Generate();
  ASSERT_TRUE(texts) << texts.error().Message();
  Helper h({"-v", "-tls", "/bin/sh", "-c", "exec sleep 30"},
           PayloadJSON({{"SESSION_TLS_CERT", texts->sessionTLSCert}, {"SESSION_TLS_KEY", texts->sessionTLSKey}}, ""));
  int port = h.Port();
  ASSERT_GT(port, 0) << h.Err();
  EXPECT_NE(h.Err().find("Successfully loaded TLS certificate and key."), std::string::npos);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The empty input ends the client right after the handshake, so the exit status tells whether
  // TLS 1.2 was accepted.
  std::string old = runShell("openssl s_client -tls1_2 -connect " + addr + " </dev/null 2>&1");
  EXPECT_NE(old.find("exit=1"), std::string::npos) << old;
  // Plain HTTP gets a plain refusal: the server's readiness probe sees the
  // port answer.
  EXPECT_EQ(runShell("curl -s -i http://" + addr + "/ping"),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n\nexit=0");
  // The -quiet option keeps openssl from closing when its input ends, so there is time to read the
  // answer; "Connection: close" then ends the client.
  std::string ping = runShell("printf 'GET /ping HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                              "openssl s_client -quiet -tls1_3 -connect " + addr + " 2>/dev/null");
  EXPECT_NE(ping.find("HTTP/1.1 200 OK"), std::string::npos) << ping;
  EXPECT_NE(ping.find("\"child_process_pid\":"), std::string::npos) << ping;
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 128 + SIGKILL) << h.Err();
}

// A content service that listens only after a delay, answers plain
// requests with a status and the forwarding headers it saw, and echoes on
// websockets.
const char* kContentService = R"(import asyncio, http, sys, time, websockets
port, delay, status = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
time.sleep(delay)
async def echo(ws, path=None):
    async for m in ws:
        await ws.send("echo:" + m)
def plain(path, h):
    if h.get("Upgrade", "").lower() == "websocket":
        return None
    body = "proto=%s host=%s for=%s path=%s" % (h.get("X-Forwarded-Proto"), h.get("X-Forwarded-Host"),
                                                h.get("X-Forwarded-For"), path)
    return (http.HTTPStatus(status), [("Content-Type", "text/plain")], body.encode())
async def main():
    async with websockets.serve(echo, "127.0.0.1", port, process_request=plain):
        await asyncio.Future()
asyncio.run(main())
)";

// The content service starts 1.5 seconds late, so the test can look at the proxy address before
// and after the service answers.
TEST(Helper, ThePortProxyFrontsTheChildWithTLSOnceItAnswers) {
  util::testing::TempDir files;
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before the helper starts it.
  std::ofstream(files / "content.py") << kContentService;
  std::ofstream(files / "ws.py") << "import asyncio, ssl, sys, websockets\n"
                                    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                    "ctx.check_hostname = False\nctx.verify_mode = ssl.CERT_NONE\n"
                                    "async def main():\n"
                                    "    async with websockets.connect(sys.argv[1], ssl=ctx) as ws:\n"
                                    "        await ws.send('hi')\n        print(await ws.recv())\n"
                                    "asyncio.run(main())\n";
  auto ca = util::crypt::NewCA();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto texts = util::crypt::NewSessionTLSProvider(*ca)->Generate();
  ASSERT_TRUE(texts) << texts.error().Message();
  // The ports are chosen in advance, because the same numbers have to go to the helper, the
  // service and the clients.
  const std::string proxy = "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort());
  const int content = util::testing::FreeLoopbackPort();
  // The service answers 500 to everything but websockets: any answer counts
  // as healthy.
  Helper h({"-v", "-pa", proxy, "-ca", "127.0.0.1:" + std::to_string(content), "--", "/usr/bin/python3",
            files / "content.py", std::to_string(content), "1.5", "500"},
           PayloadJSON({{"SESSION_TLS_CERT", texts->sessionTLSCert}, {"SESSION_TLS_KEY", texts->sessionTLSKey}}, ""));
  ASSERT_GT(h.Port(), 0) << h.Err();
  // Taken after the endpoint is up, when part of the service's delay may have passed. For that
  // reason the later check asks for 1 second and not for 1.5.
  const auto started = std::chrono::steady_clock::now();
  // Nothing listens on the proxy address until the service answers.
  EXPECT_NE(runShell("curl -sk -o /dev/null https://" + proxy + "/").find("exit=7"), std::string::npos);
  ASSERT_TRUE(h.WaitForLog("Content proxy started on " + proxy + " forwarding to 127.0.0.1:" + std::to_string(content)))
      << h.Err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

  // The service repeats the headers it saw in its body, so this one line shows that the client's
  // Host, its address and the full path with its query arrive, and that the status 500 is passed
  // on.
  std::string got = runShell("curl -sk -w ' %{http_code}' -H 'Host: outside.example' 'https://" + proxy +
                             "/some/path?q=1'");
  EXPECT_NE(got.find("proto=http host=outside.example for=127.0.0.1 path=/some/path?q=1 500"), std::string::npos) << got;
  // A websocket upgrade goes through the same proxy address: the message "hi" comes back as
  // "echo:hi".
  EXPECT_NE(runShell("/usr/bin/python3 " + files / "ws.py" + " wss://" + proxy + "/ws").find("echo:hi\n"),
            std::string::npos);
  // As on the ping port: TLS 1.3 only.
  EXPECT_NE(runShell("openssl s_client -tls1_2 -connect " + proxy + " </dev/null 2>&1").find("exit=1"),
            std::string::npos);
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 128 + SIGKILL) << h.Err();
}

// Both addresses are needed for the proxy; with -pa alone the session runs on normally without
// one.
TEST(Helper, AProxyAddressWithoutAContentAddressStartsNoProxy) {
  const std::string proxy = "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort());
  Helper h({"-v", "-pa", proxy, "/bin/sh", "-c", "exec sleep 30"}, "null");
  ASSERT_GT(h.Port(), 0) << h.Err();
  // Something that does not happen cannot be waited for, so the test gives a proxy half a second
  // to appear.
  std::this_thread::sleep_for(500ms);
  // Exit status 7 is curl's code for a failed connection, so nothing listens there.
  EXPECT_NE(runShell("curl -s -o /dev/null http://" + proxy + "/").find("exit=7"), std::string::npos);
  EXPECT_EQ(h.Err().find("Content proxy"), std::string::npos) << h.Err();
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 128 + SIGKILL) << h.Err();
}

// The server's credentials endpoint and a Vault login, over HTTPS with a
// certificate of a test authority; "silent" accepts and never answers.
const char* kIdentityFake = R"(import http.server, json, ssl, sys, time, urllib.parse
port, mode, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.path, self.headers.get("Authorization"), body))
        if mode == "silent":
            time.sleep(120)
            return
        if self.path.endswith("/credentials"):
            form = urllib.parse.parse_qs(body)
            self.reply(200, {"access_token": "id-" + form["audience"][0], "issued_token_type":
                             "urn:ietf:params:oauth:token-type:id_token", "token_type": "Bearer", "expires_in": 3600})
        else:
            self.reply(200, {"auth": {"client_token": "vault-for-" + json.loads(body)["jwt"]}})
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[4], sys.argv[5])
s = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)";

// Runs the Python server above as a background process with its own test authority, for as long as
// the object lives. Its files, among them the request log and the process id, are kept in one
// temporary directory.
class IdentityFake {
 public:
  explicit IdentityFake(const std::string& mode) {
    const std::string d = dir_.path();
    std::ofstream(dir_ / "fake.py") << kIdentityFake;
    // Makes an authority and a leaf signed by it. Clients that connect to an IP address look for
    // it in the subjectAltName, hence the extension file. The steps are joined with &&, so the
    // final status covers them all.
    EXPECT_NE(runShell("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca "
                       "-keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj "
                       "/CN=127.0.0.1 -keyout leaf.key -out leaf.csr 2>/dev/null && printf "
                       "'subjectAltName=IP:127.0.0.1' > ext.cnf && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey "
                       "ca.key -CAcreateserial -days 1 -extfile ext.cnf -out leaf.pem 2>/dev/null")
                  .find("exit=0"),
              std::string::npos);
    port_ = util::testing::FreeLoopbackPort();
    // Output is redirected so that the background process does not hold the shell's pipe open, and
    // $! saves its id for the destructor.
    runShell("/usr/bin/python3 " + dir_ / "fake.py" + " " + std::to_string(port_) + " " + mode + " " + dir_ / "log" +
             " " + dir_ / "leaf.pem" + " " + dir_ / "leaf.key" + " > /dev/null 2>&1 & echo $! > " + dir_ / "pid");
    // Tries up to 100 times with 50 milliseconds between. The server has no handler for GET and
    // answers with an error status, but curl still exits with 0, so this shows that TLS and the
    // certificate work. The probe leaves no trace in the log, which is written for POST alone.
    for (int i = 0; i < 100 && runShell("curl -s --cacert " + dir_ / "ca.pem" + " -o /dev/null https://127.0.0.1:" +
                                        std::to_string(port_) + "/").find("exit=0") == std::string::npos;
         i++) {
      std::this_thread::sleep_for(50ms);
    }
  }
  // Runs before dir_ is removed, so the file with the process id can still be read.
  ~IdentityFake() { runShell("kill $(cat " + dir_ / "pid" + ")"); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca() const { return dir_ / "ca.pem"; }
  std::string log() const { return runShell("cat " + dir_ / "log"); }
  std::string dir() const { return dir_.path(); }

 private:
  util::testing::TempDir dir_;
  int port_ = 0;
};

// Follows two identities from the request to the child: the one for Vault ends as a token in the
// environment, the one for Databricks as a token in a file.
TEST(Helper, WorkloadIdentitiesReachTheChildAsAVaultTokenAndATokenFile) {
  IdentityFake fake("answer");
  HelperOptions opts;
  // Points the helper's certificate checks at the test authority. Setting env replaces the default
  // list, so PATH has to be given again.
  opts.env = {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + fake.ca()};
  Helper h({"--", "/bin/sh", "-c",
            "echo \"vault=$VAULT_TOKEN\"; echo \"file=$DATABRICKS_OIDC_TOKEN_FILEPATH\"; "
            "echo \"token=$(cat \"$DATABRICKS_OIDC_TOKEN_FILEPATH\")\"; stat -c 'mode=%a' \"$DATABRICKS_OIDC_TOKEN_FILEPATH\""},
           PayloadJSON({{"HALYARD_SERVER", fake.url()},
                        {"HALYARD_API_KEY", "job-key"},
                        {"HALYARD_CONTENT_SESSION_TOKEN", "sess"},
                        {"HALYARD_VAULT_INTEGRATION_GUID", "vault-guid"},
                        {"HALYARD_VAULT_TOKEN_URL", fake.url() + "/v1/auth/jwt/login"},
                        {"HALYARD_VAULT_ROLE", "reader"},
                        {"HALYARD_DATABRICKS_INTEGRATION_GUID", "db-guid"},
                        {"TMPDIR", fake.dir()}},
                       ""),
           opts);
  ASSERT_EQ(h.Wait(), 0) << h.Err();
  const auto out = Untimed(h.JobStdout());
  // The fake builds its tokens from what it receives. The audience "vault-guid" gives
  // "id-vault-guid", and the login with that gives "vault-for-id-vault-guid"; "db-guid" gives
  // "id-db-guid", which is found in a file below TMPDIR that its owner alone can read and write.
  EXPECT_EQ(out, (std::vector<std::string>{"vault=vault-for-id-vault-guid",
                                            "file=" + fake.dir() + "/databricks/id_token", "token=id-db-guid",
                                            "mode=600"}))
      << h.Err();
  EXPECT_NE(h.Err().find("Workload identity configured for Hashicorp Vault"), std::string::npos);
  // The log line holds the path, the Authorization header and the start of the form. The path is
  // the one the helper adds to HALYARD_SERVER, and the "&" marks the end of the audience.
  EXPECT_NE(fake.log().find("/__api__/v1/oauth/integrations/credentials Key job-key audience=vault-guid&"),
            std::string::npos)
      << fake.log();
}

// The fake takes the request and then sleeps for 120 seconds, so the session can end in time only
// through the helper's own limit.
TEST(Helper, ASilentCredentialsEndpointEndsTheSessionAfterItsLimit) {
  IdentityFake fake("silent");
  HelperOptions opts;
  opts.env = {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + fake.ca()};
  const auto began = std::chrono::steady_clock::now();
  Helper h({"--", "/bin/sh", "-c", "echo started"},
           PayloadJSON({{"HALYARD_SERVER", fake.url()},
                        {"HALYARD_API_KEY", "job-key"},
                        {"HALYARD_CONTENT_SESSION_TOKEN", "sess"},
                        {"HALYARD_AZURE_INTEGRATION_GUID", "az-guid"}},
                       ""),
           opts);
  // Needs more than the default of 20 seconds, as the helper is expected to give up after about
  // 30.
  EXPECT_EQ(h.Wait(60s), 104) << h.Err();
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the helper waited for an answer and did not fail at once for
  // another reason, such as a refused connection.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 45s);
  EXPECT_NE(h.Err().find("Error: Failed to set up workload identity: failed to get workload identity token for Azure: "
                         "token exchange request failed: "),
            std::string::npos)
      << h.Err();
  // The child's echo is missing, so it was not started without its identity.
  EXPECT_TRUE(Untimed(h.JobStdout()).empty());
}

// SIGKILL cannot be caught, so the helper has no chance to end the child itself; its death must
// have been arranged beforehand.
TEST(Helper, TheChildDiesWithTheHelper) {
  Helper h({"/bin/sh", "-c", "exec sleep 30"}, "null");
  // Waits for the helper's report, so the child exists before the helper is killed.
  auto pid = ReadChildPid(h.CallerEnd());
  ASSERT_TRUE(pid) << pid.error().Message();
  // Signal 0 sends nothing and just tests whether the process exists.
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
  h.Signal(SIGKILL);
  EXPECT_EQ(h.Wait(), 128 + SIGKILL);
  auto end = std::chrono::steady_clock::now() + 5s;
  // A dead process keeps its id until its new parent has collected it, so the check is repeated
  // for up to 5 seconds.
  while (::kill(static_cast<pid_t>(*pid), 0) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the child outlived the helper";
}

TEST(Helper, WithoutDescriptorThreeThePidWriterCannotBeTaken) {
  // "3>&-" closes descriptor 3 for the helper while -p still asks for it. The shell reports the
  // status of the last command in a pipe, which is the helper's 101.
  std::string out = runShell("echo null | " + std::string(HALYARD_SESSION_BINARY) + " -a 127.0.0.1:0 -p /bin/true 3>&- 2>&1");
  EXPECT_NE(out.find("[halyard-session] Error: Failed to open fd/3"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=101"), std::string::npos) << out;
}

// Asks the program for its version and then looks at the binary itself.
TEST(Helper, VersionPrintsTwoLinesAndTheProgramIsStatic) {
  // "yesterday" is refused as a start time in a normal run, yet the status here is 0, so the
  // version is printed before that value is looked at.
  std::string v = runShell(std::string(HALYARD_SESSION_BINARY) + " -version -t yesterday");
  EXPECT_TRUE(std::regex_search(v, std::regex("^Version: \\S+\nBuild: \\S+\n\nexit=0$"))) << v;
  std::string elf = runShell("readelf -d " + std::string(HALYARD_SESSION_BINARY));
  // A NEEDED entry names a shared library to load; having none lets the helper start wherever it
  // is placed, whatever libraries are there.
  EXPECT_EQ(elf.find("NEEDED"), std::string::npos) << elf;
  // An unknown option is still an error next to -version, because the options are read before the
  // version is printed.
  EXPECT_NE(runShell(std::string(HALYARD_SESSION_BINARY) + " -version -nosuch 2>&1").find("exit=1"), std::string::npos);
}

}  // namespace
}  // namespace halyard::job::session
