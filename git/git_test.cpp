/*
 * Two runners stand in for the real one. The recording runner notes each command with the runner
 * state at that moment and returns a set answer, which covers command lines, pins and parsing
 * without starting git. The host runner starts the installed git on a small repository of three
 * commits, which covers what diff and archive really do. The fixture swaps in a fresh global
 * configuration for each test, and tests change it through cfg_ to admit networks or name a proxy.
 */
#include "git/git.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_error.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "util/exit_status.h"
#include "util/outbound_guard.h"

namespace halyard::git {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Records every command; answers from a script of outputs.
class recordingRunner final : public Runner {
 public:
  // The state is copied at the time of the call, so a pin or shared path that is cleared
  // afterwards can still be checked.
  struct Call {
    std::vector<std::string> args;
    std::string workdir;
    GitCredentials creds;
    std::string pin;
    std::string shared;
  };
  void LogError(const std::string&, const std::vector<std::string>&, const Error& err, const std::string&,
                const std::string&) override {
    logged.push_back(err.Message());
  }
  Result<std::string> Run(const std::string& command, const std::vector<std::string>& args) override {
    RunOutput out;
    Status st = RunSilent(command, args, out);
    if (!st) {
      LogError(command, args, st.error(), out.Stdout, out.Stderr);
      return Unexpected(st.error());
    }
    return out.Stdout;
  }
  // It succeeds every time, so these tests see only the paths on which git gives an answer.
  Status RunSilent(const std::string& command, const std::vector<std::string>& args, RunOutput& out) override {
    EXPECT_EQ(command, "/usr/bin/git");
    calls.push_back({args, workdir_, creds_, pin_, shared_});
    out.Stdout = answer;
    return Ok();
  }
  void SetCredentials(GitCredentials c) override { creds_ = std::move(c); }
  void SetWorkingDirectory(std::string d) override { workdir_ = std::move(d); }
  void SetAddressPin(std::string p) override { pin_ = std::move(p); }
  void SetSharedPath(std::string p) override { shared_ = std::move(p); }

  std::vector<Call> calls;
  std::vector<std::string> logged;
  // Returned to every command until a test changes it; empty by default.
  std::string answer;

 private:
  std::string workdir_;
  GitCredentials creds_;
  std::string pin_;
  std::string shared_;
};

// Runs the host's git directly (the sandboxed road has its own tests).
class hostRunner final : public Runner {
 public:
  void LogError(const std::string&, const std::vector<std::string>&, const Error& err, const std::string&,
                const std::string&) override {
    logged.push_back(err.Message());
  }
  // Unlike the recording runner, it logs nothing on failure, so whatever is in logged came from
  // GitContext itself.
  Result<std::string> Run(const std::string& command, const std::vector<std::string>& args) override {
    RunOutput out;
    HY_TRY(RunSilent(command, args, out));
    return out.Stdout;
  }
  Status RunSilent(const std::string& command, const std::vector<std::string>& args, RunOutput& out) override {
    // The -C option stands in for the working directory, which the new process would otherwise
    // take from the test.
    std::vector<std::string> all = {"-C", workdir_};
    all.insert(all.end(), args.begin(), args.end());
    HY_TRY_ASSIGN(out.Stdout, config::NewSysExecer()->Command(command, all)->Output());
    return Ok();
  }
  // The real commands in these tests work on local files, so credentials, pin and shared path are
  // ignored.
  void SetCredentials(GitCredentials) override {}
  void SetWorkingDirectory(std::string d) override { workdir_ = std::move(d); }
  void SetAddressPin(std::string) override {}
  void SetSharedPath(std::string) override {}
  std::vector<std::string> logged;

 private:
  std::string workdir_ = ".";
};

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is global to the process, so the earlier one is kept and put back in
    // TearDown; otherwise later tests would see this one.
    previous_ = config::Config();
    cfg_ = std::make_shared<config::Configuration>();
    // cfg_ is the very object set here, so a test can change a setting after SetUp and GitContext
    // will see it.
    config::SetConfig(cfg_);
  }
  void TearDown() override { config::SetConfig(previous_); }
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
};

TEST_F(GitTest, EachOperationRunsItsExactCommandLine) {
  // Loopback is refused by default, so without this entry Fetch and LsRemote would fail before
  // reaching the runner.
  cfg_->Git.AllowedNetworks = {"127.0.0.0/8"};
  auto r = std::make_shared<recordingRunner>();
  GitContext g("/usr/bin/git", r);
  const GitCredentials creds{"u", "p"};
  ASSERT_TRUE(g.BareInit("/c/r"));
  ASSERT_TRUE(g.Fetch("/c/r", "origin", "http://127.0.0.1:8080/x.git", "dev", creds));
  ASSERT_TRUE(g.LsRemote("http://127.0.0.1/x.git", creds));
  ASSERT_TRUE(g.LsTreeNames("/c/r", ""));
  ASSERT_TRUE(g.LsTreeNames("/c/r", "remotes/origin/dev"));
  ASSERT_TRUE(g.ListRemotes("/c/r"));
  ASSERT_TRUE(g.AddRemote("/c/r", "origin", "https://h/x.git"));
  ASSERT_TRUE(g.Archive("/c/r", "remotes/origin/dev", "  docs ", "/t/a.tar.gz"));
  ASSERT_TRUE(g.Archive("/c/r", "abc123", " . ", "/t/b.tar.gz"));
  using V = std::vector<std::string>;
  // Credentials first appear with the fetch and stay for the calls after it, while the pin shows
  // only on the fetch and the ls-remote, and the shared path only on the archives. The ls-remote
  // still shows /c/r, left from the call before.
  const std::vector<recordingRunner::Call> want = {
      {V{"init", "--bare"}, "/c/r", {}, "", ""},
      {V{"fetch", "--prune", "--force", "origin", "refs/heads/dev:remotes/origin/dev"}, "/c/r", creds,
       "127.0.0.1:8080:127.0.0.1", ""},
      {V{"ls-remote", "--quiet", "--refs", "--heads", "http://127.0.0.1/x.git"}, "/c/r", creds, "127.0.0.1:80:127.0.0.1", ""},
      {V{"ls-tree", "--full-tree", "--name-only", "-r", "HEAD"}, "/c/r", creds, "", ""},
      {V{"ls-tree", "--full-tree", "--name-only", "-r", "remotes/origin/dev"}, "/c/r", creds, "", ""},
      {V{"remote"}, "/c/r", creds, "", ""},
      {V{"remote", "add", "origin", "https://h/x.git"}, "/c/r", creds, "", ""},
      {V{"archive", "--format=tar.gz", "--output=/t/a.tar.gz", "remotes/origin/dev:docs"}, "/c/r", creds, "",
       "/t/a.tar.gz"},
      {V{"archive", "--format=tar.gz", "--output=/t/b.tar.gz", "abc123"}, "/c/r", creds, "", "/t/b.tar.gz"},
  };
  // Asserted first, since the loop below indexes calls by the positions in want.
  ASSERT_EQ(r->calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->calls[i].args, want[i].args);
    EXPECT_EQ(r->calls[i].workdir, want[i].workdir);
    EXPECT_EQ(r->calls[i].creds, want[i].creds);
    EXPECT_EQ(r->calls[i].pin, want[i].pin);
    EXPECT_EQ(r->calls[i].shared, want[i].shared);
  }
}

TEST_F(GitTest, HeadListsParseStrictlyAndABranchMatchesOnlyItsOwnRef) {
  // The list has leading spaces and a blank line, which parsing must drop, and a tag, which it
  // must keep: three entries remain.
  const std::string heads = "  aaa\trefs/heads/main2\n\nbbb\trefs/tags/main\nccc\trefs/heads/main\n";
  auto parsed = parseLsRemote(heads);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0], (RefBranch{"aaa", "refs/heads/main2"}));

  // One good line does not save the list: the line without a tab makes one part instead of two,
  // and the message quotes it.
  auto bad = parseLsRemote("aaa\trefs/heads/x\nno-tab-here\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected 2 entries in line but found 1: no-tab-here");

  auto r = std::make_shared<recordingRunner>();
  cfg_->Git.AllowedNetworks = {"127.0.0.1/32"};
  GitContext g("/usr/bin/git", r);
  r->answer = heads;
  // Both refs/heads/main2 and refs/tags/main come earlier in the list, so a comparison by prefix
  // or by last name would return aaa or bbb.
  auto commit = g.CommitAtBranchHead("http://127.0.0.1/x.git", "main", {});
  ASSERT_TRUE(commit);
  EXPECT_EQ(*commit, "ccc");
  // "mai" is the start of two listed branch names and must still find nothing.
  auto missing = g.CommitAtBranchHead("http://127.0.0.1/x.git", "mai", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to find ref for 'refs/heads/mai'");
}

// A repository with docs/ and other/, changed one at a time.
class RealGit : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/git-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The name and email are given on the command line, so the commit does not depend on the
    // host's git settings.
    sh("git init -q -b main w && cd w && mkdir docs other && echo a > docs/index.html && echo b > other/b && "
       "git add . && git -c user.name=t -c user.email=t@x commit -qm one");
    c1_ = head();
    // The second commit touches only other/ and the third only docs/, which lets the tests tell a
    // change inside a directory from one outside it.
    sh("cd w && echo b2 > other/b && git -c user.name=t -c user.email=t@x commit -qam two");
    c2_ = head();
    sh("cd w && echo a3 > docs/index.html && git -c user.name=t -c user.email=t@x commit -qam three");
    c3_ = head();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    GitTest::TearDown();
  }
  void sh(const std::string& cmd) { ASSERT_EQ(std::system(("cd " + dir_ + " && " + cmd).c_str()), 0) << cmd; }
  std::string head() {
    auto out = config::NewSysExecer()->Command("git", {"-C", dir_ + "/w", "rev-parse", "HEAD"})->Output();
    // rev-parse ends its answer with a newline; the first 40 characters are the commit id alone. A
    // failed command gives an empty id.
    return out ? std::string(out->substr(0, 40)) : "";
  }
  std::string dir_, c1_, c2_, c3_;
};

TEST_F(RealGit, ContentChangedLooksOnlyInsideTheDirectory) {
  auto r = std::make_shared<hostRunner>();
  GitContext g("git", r);
  struct Case {
    std::string name, last, next, subdir;
    bool want;
  };
  // The same pair c1 to c2 is unchanged for docs but changed for ".", so the answer depends on the
  // directory and not on the commits alone.
  const std::vector<Case> cases = {
      {"change outside", c1_, c2_, "docs", false},
      {"change inside", c2_, c3_, "docs", true},
      {"whole tree", c1_, c2_, ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = g.ContentChanged(dir_ + "/w", c.next, c.subdir, c.last);
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*changed, c.want);
  }
  // The changed cases end with exit status 1, which must not be logged as an error.
  EXPECT_TRUE(r->logged.empty());
  // An id of forty d's is well formed but names no commit here, so git diff fails with 128 rather
  // than answering 0 or 1.
  auto unknown = g.ContentChanged(dir_ + "/w", c3_, "docs", std::string(40, 'd'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(util::ExitCodeFromError(unknown.error()), std::make_pair(128, true));
  // The failure is logged exactly once, with the same message the caller gets.
  EXPECT_EQ(r->logged, std::vector<std::string>{unknown.error().Message()});
}

TEST_F(RealGit, ArchiveHoldsTheChosenDirectoryAtItsRoot) {
  auto r = std::make_shared<hostRunner>();
  GitContext g("git", r);
  struct Case {
    std::string subdir, want;
  };
  // Archiving c1:docs makes that directory the root, so its file is listed as index.html, not
  // docs/index.html. The spaces in " . " are trimmed, which gives the same listing as ".".
  const std::vector<Case> cases = {
      {".", "docs/\ndocs/index.html\nother/\nother/b\n"},
      {" . ", "docs/\ndocs/index.html\nother/\nother/b\n"},
      {"docs", "index.html\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdir);
    const std::string out = dir_ + "/a.tar.gz";
    ASSERT_TRUE(g.Archive(dir_ + "/w", c1_, c.subdir, out));
    // tar reads the file back, which also shows that git wrote a readable gzip archive to the
    // given path.
    auto listing = config::NewSysExecer()->Command("tar", {"tzf", out})->Output();
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, c.want);
  }
}

const api::ApiError* apiErr(const Error& e) { return api::AsApiError(e); }

TEST_F(GitTest, RepositoryURLsAreValidatedInOrder) {
  struct Case {
    std::string in;
    std::string want;  // normalised URL, or empty for an error
    int code;
  };
  // Some inputs break several rules, and the code shows which is tested first: the ftp URL has a
  // user and a query as well, yet gives 164. In the first case the scheme and host are lowered
  // while /Org/Repo.git keeps its capitals.
  const std::vector<Case> cases = {
      {"HTTPS://GitHost.Example/Org/Repo.git", "https://githost.example/Org/Repo.git", 0},
      {"http://192.0.2.10:8080/site.git", "http://192.0.2.10:8080/site.git", 0},
      {"http://localhost/x.git", "http://localhost/x.git", 0},  // names are judged at each fetch
      {"", "", 25},
      {"githost.example/org/repo", "", 25},
      {"git@githost.example:org/repo.git", "", 25},
      {"ssh://githost.example/org/repo", "", 164},
      {"git://githost.example/org/repo", "", 164},
      {"ftp://u@githost.example/x?y", "", 164},
      {"https://u@githost.example/x", "", 146},
      {"https://u:p@githost.example/x", "", 146},
      {"https://githost.example/x?y=1", "", 146},
      {"https://githost.example/x#f", "", 146},
      {"http://127.0.0.1:9/x.git", "", 232},
      {"http://10.0.0.1/x.git", "", 232},
      {"http://[::1]/x.git", "", 232},
      {"http://169.254.169.254/latest", "", 232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ValidateRepository(c.in);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    // Asserted before Code is read, since an error that is no ApiError gives a null pointer.
    ASSERT_NE(apiErr(got.error()), nullptr);
    EXPECT_EQ(apiErr(got.error())->Code, c.code);
  }
  // The message is pinned whole because it has to tell the administrator both the reason and the
  // setting to change.
  auto loop = ValidateRepository("http://127.0.0.1:9/x.git");
  EXPECT_EQ(loop.error().Message(), "outbound host 127.0.0.1 refused: address 127.0.0.1 is loopback (list its "
                                    "network in Git.AllowedNetworks to allow it)");
  // The same URL passes once its network is listed, so the refusal came from the address and not
  // from the port or the path.
  cfg_->Git.AllowedNetworks = {"127.0.0.0/8"};
  EXPECT_TRUE(ValidateRepository("http://127.0.0.1:9/x.git"));
}

TEST_F(GitTest, RemoteAddressesAreCheckedAndPinned) {
  struct Case {
    std::string name, url;
    std::vector<std::string> allowed;
    std::string httpProxy;
    std::string wantPin;  // "!" for a refusal
  };
  // Where localhost has both an IPv4 and an IPv6 address, each must be allowed, so that case lists
  // both loopback networks. Entries such as "bogus" or a /33 prefix must admit nothing. Through a
  // proxy a name passes with an empty pin, while a literal loopback address is still refused.
  const std::vector<Case> cases = {
      {"loopback name", "http://localhost:8080/x.git", {}, "", "!"},
      {"private address", "https://10.0.0.1/x.git", {}, "", "!"},
      {"loopback admitted", "http://localhost:8080/x.git", {"127.0.0.0/8", "::1/128"}, "", "localhost:8080:127.0.0.1"},
      {"other network admitted only", "http://127.0.0.1/x.git", {"10.0.0.0/8", "bogus", "127.0.0.1/33"}, "", "!"},
      {"public address, default port", "http://192.0.2.10/x.git", {"192.0.2.0/24"}, "", "192.0.2.10:80:192.0.2.10"},
      {"name through a proxy", "http://localhost/x.git", {}, "http://proxy:3128", ""},
      {"literal through a proxy", "http://127.0.0.1/x.git", {}, "http://proxy:3128", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Git.AllowedNetworks = c.allowed;
    cfg_->Packages.HTTPProxy = c.httpProxy;
    auto pin = CheckRemoteAddress(*cfg_, c.url);
    if (c.wantPin == "!") {
      ASSERT_FALSE(pin);
      // The refusal must still be found by type after the hint has been wrapped around it.
      EXPECT_NE(errors::As<util::OutboundRefusal>(pin.error()), nullptr) << pin.error().Message();
      EXPECT_TRUE(pin.error().Message().ends_with("(list its network in Git.AllowedNetworks to allow it)"))
          << pin.error().Message();
    } else {
      ASSERT_TRUE(pin) << pin.error().Message();
      EXPECT_EQ(*pin, c.wantPin);
    }
  }
}

}  // namespace
}  // namespace halyard::git
