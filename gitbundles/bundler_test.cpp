/*
 * Runs GitBundler against real git and local HTTP servers, with the job runner and store that the
 * base fixture supplies. SetUp builds one repository with branches main and dev, and each test
 * serves it with the options it needs, makes a record for its URL and drives the bundler through
 * fetch, change test and bundle creation. Results are checked in the store, in the audit log, on
 * disk and in the captured job log. Since the server takes a port at run time, URLs and
 * credentials are built from the port that serve returns.
 */
#include "gitbundles/bundler.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/git_settings.h"
#include "job/gitproc/testing/fixture.h"
#include "job/jogger/jogger.h"
#include "gitbundles/testing/git_server.h"
#include "store/apps.h"
#include "store/audit.h"
#include "store/bundles.h"
#include "util/outbound_guard.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::gitbundles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GitHTTPServer;
using ::testing::HasSubstr;

// Gives an empty string for a file that cannot be opened, so a comparison with expected text fails
// instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GitBundles : public job::gitproc::testing::GitJobTest {
 protected:
  void SetUp() override {
    GitJobTest::SetUp();
    // Without a configuration from the base fixture nothing below can be set up, so this returns
    // early.
    if (cfg_ == nullptr) return;
    // Every server of these tests listens on loopback.
    cfg_->Git.AllowedNetworks = {"127.0.0.1/32"};
    repos_ = work_ + "/repos";
    // Content lies in docs and in other, so that tests can tell a change or a file inside the
    // record's directory from one outside it.
    ASSERT_TRUE(testing::MakeRepo(repos_, "site", "main",
                                  "mkdir -p docs other && echo '<h1>v1</h1>' > docs/index.html && echo o > other/x"));
    ASSERT_EQ(testing::Sh(repos_ + "/site.work",
                          "git checkout -q -b dev && echo dev > docs/dev.txt && git add -A && "
                          "git -c user.name=t -c user.email=t@x commit -qm dev && git push -q ../site.git dev"),
              0);
    jobLog_ = job::jogger::NewLogger();
    // Listens to system as well as to both output streams, so the bundler's own progress lines can
    // be checked here too.
    jobLog_->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(seen_), {"system", "stdout", "stderr"}));
    bundler_ = GitBundler{"/usr/bin/git", factory_, store_, owners_,
                          zqlog::NewDebugLogger(26)->WithSubRegion("GitBundler"), serviceLog_};
  }

  int serve(std::vector<std::string> extra = {}) {
    int port = server_.Start(repos_, extra);
    EXPECT_GT(port, 0);
    return port;
  }
  // Builds the record in memory only, with no known commit. Tests that read the outcome back from
  // the store must pass it to CreateGitRecord first.
  store::GitRecord record(const std::string& url, const std::string& branch = "main",
                          const std::string& dir = "docs") {
    store::GitRecord r;
    r.AppId = app_;
    r.RepositoryURL = url;
    r.Branch = branch;
    r.ContentPath = dir;
    return r;
  }
  void credential(int port, const std::string& password) {
    config::GitCredential c;
    c.Host = "127.0.0.1:" + std::to_string(port);
    c.Username = "alice";
    c.Password = config::EncryptedString(password);
    ASSERT_TRUE(c.Protocol.UnmarshalText("http"));
    // The key is fixed, so a second call replaces the first credential. The host includes the
    // port, which ties the credential to one server.
    cfg_->GitCredential["one"] = c;
  }
  // Calls Fetch directly, which leaves the record alone: a test that goes on to build a bundle has
  // to set LastKnownCommit itself.
  Result<std::string> fetch(const store::GitRecord& r) { return bundler_.Fetch(jobLog_, r, "nobody", "nogroup"); }
  std::vector<std::string> auditActions() {
    store::GetAuditLogsParams p;
    p.Limit = 100;
    auto logs = store::GetAuditLogs(*store_, p);
    std::vector<std::string> out;
    if (logs) for (const auto& e : *logs) out.push_back(e.Action);
    return out;
  }

  std::string repos_;
  GitHTTPServer server_;
  std::shared_ptr<zqlog::CapturingLogger> serviceLog_ = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  std::shared_ptr<zqlog::CapturingLogger> seen_ = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  JobLog jobLog_;
  GitBundler bundler_;
};

TEST_P(GitBundles, AFirstFetchMakesTheCloneAndAnotherBranchReusesIt) {
  const int port = serve({"--user", "alice:pw"});
  credential(port, "pw");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/site.git";
  auto main = fetch(record(url));
  ASSERT_TRUE(main) << main.error().Message();
  EXPECT_EQ(*main, testing::RevParse(repos_ + "/site.git", "main"));
  auto dir = cfg_->GitRepositoryCacheDir(url);
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0750 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(st.st_gid, ::getgrnam("nogroup")->gr_gid);
  EXPECT_TRUE(fs::exists(*dir + "/HEAD"));
  EXPECT_THAT(seen_->Messages(), ::testing::Contains("Fetching git repo at " + *dir));

  // The same URL maps to the same clone, so this run finds HEAD and a matching origin in place and
  // only has to fetch another branch.
  auto dev = fetch(record(url, "dev"));
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(*dev, testing::RevParse(repos_ + "/site.git", "dev"));
  // Both fetches saw a commit the record did not know.
  auto actions = auditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "fetch_git_repo"), 2);
  // Once the record knows the commit that main resolves to, another fetch succeeds without a third
  // audit entry.
  store::GitRecord known = record(url);
  known.LastKnownCommit = *main;
  ASSERT_TRUE(fetch(known));
  actions = auditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "fetch_git_repo"), 2);
}

TEST_P(GitBundles, AFailedFetchIsRecordedWithGitsLastLine) {
  const int port = serve({"--user", "alice:pw"});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/site.git";
  struct Case {
    std::string name, password;
    bool ok;
  };
  // An empty password stands for no credential at all. The successful case comes last and uses the
  // clone directory that the failed ones have already set up, so it also shows that a refused
  // fetch does not spoil the clone.
  const std::vector<Case> cases = {{"no password", "", false}, {"wrong password", "nope", false},
                                   {"right password", "pw", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Credentials outlive an iteration, so they are cleared to keep one case from using the
    // password of the case before it.
    cfg_->GitCredential.clear();
    if (!c.password.empty()) credential(port, c.password);
    store::GitRecord r = record(url);
    ASSERT_TRUE(store::CreateGitRecord(*store_, r));
    auto commit = bundler_.FetchAndUpdate(jobLog_, r, "nobody", "nogroup");
    auto stored = store::GetGitRecordById(*store_, r.Id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->Enabled);  // a first fetch turns following on, even when it fails
    EXPECT_NE(stored->LastFetchedTime, store::TimePoint{});
    if (c.ok) {
      ASSERT_TRUE(commit) << commit.error().Message();
      EXPECT_EQ(stored->LastKnownCommit, *commit);
      EXPECT_EQ(stored->LastError, "");
    } else {
      ASSERT_FALSE(commit);
      EXPECT_THAT(stored->LastError, HasSubstr("fatal: "));
      // The stored text must end with the returned error in brackets, after the line taken from
      // git, as in "fatal: ... (error)".
      EXPECT_THAT(stored->LastError, ::testing::EndsWith("(" + commit.error().Message() + ")"));
    }
    // Each case creates its own record for the same app, so the previous one is removed first.
    ASSERT_TRUE(store::DeleteGitRecordByAppId(*store_, app_));
  }
}

TEST_P(GitBundles, InternalHostsAndRedirectsAreRefusedBeforeTheyAreReached) {
  GitHTTPServer inner;
  const int innerPort = inner.Start(repos_, {"--bind", "127.0.0.2"});
  ASSERT_GT(innerPort, 0);
  const std::string innerURL = "http://127.0.0.2:" + std::to_string(innerPort);
  const int redirecting = serve({"--redirect", innerURL});
  struct Case {
    std::string name, url;
  };
  const std::vector<Case> cases = {
      {"loopback address", innerURL + "/site.git"},
      {"name of loopback", "http://localhost:" + std::to_string(innerPort) + "/site.git"},
      {"private address", "http://10.0.0.1:" + std::to_string(innerPort) + "/site.git"},
  };
  // Drops the loopback exception from SetUp, so that even the test's own addresses are refused.
  cfg_->Git.AllowedNetworks = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetch(record(c.url));
    ASSERT_FALSE(got);
    // The error type is checked because a refused or timed-out connection would also fail the
    // fetch, without showing that the address check stopped it.
    EXPECT_NE(errors::As<util::OutboundRefusal>(got.error()), nullptr) << got.error().Message();
  }
  // The redirecting server is admitted; where it points is never reached.
  cfg_->Git.AllowedNetworks = {"127.0.0.1/32"};
  auto redirected = fetch(record("http://127.0.0.1:" + std::to_string(redirecting) + "/site.git"));
  ASSERT_FALSE(redirected);
  // The first server must have seen a request, otherwise the fetch failed too early to say
  // anything about the redirect. The empty list for the inner server covers the refused cases
  // above as well.
  EXPECT_FALSE(server_.Requests().empty());
  EXPECT_TRUE(inner.Requests().empty());

  cfg_->Git.AllowedNetworks = {"127.0.0.0/8"};
  EXPECT_TRUE(fetch(record(innerURL + "/site.git")));
}

TEST_P(GitBundles, URLsThatOnceSharedACloneGetTheirOwn) {
  // The two paths are picked to collide if their parts are joined with a dash: org with repo-x and
  // org-repo with x both read org-repo-x. The differing file contents give the repositories
  // different commits.
  ASSERT_TRUE(testing::MakeRepo(repos_ + "/org", "repo-x", "main", "mkdir docs && echo x > docs/index.html"));
  ASSERT_TRUE(testing::MakeRepo(repos_ + "/org-repo", "x", "main", "mkdir docs && echo y > docs/index.html"));
  const std::string base = "http://127.0.0.1:" + std::to_string(serve());
  const std::string a = base + "/org/repo-x.git", b = base + "/org-repo/x.git";
  EXPECT_NE(*cfg_->GitRepositoryCacheDir(a), *cfg_->GitRepositoryCacheDir(b));
  auto ca = fetch(record(a));
  auto cb = fetch(record(b));
  ASSERT_TRUE(ca && cb);
  EXPECT_NE(*ca, *cb);

  // A clone whose origin is another URL is not used for this one.
  const std::string dir = *cfg_->GitRepositoryCacheDir(a);
  // The clone belongs to nobody, and git refuses to work in a repository of another owner unless
  // safe.directory admits it.
  ASSERT_EQ(testing::Sh(dir, "git -c safe.directory='*' remote set-url origin " + b), 0);
  auto wrong = fetch(record(a));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("fetches from " + b + ", not " + a));
}

TEST_P(GitBundles, ABundleHoldsTheFetchedCommitEvenWhenAPushFollows) {
  // The hook pushes a new commit as soon as the fetch has been served.
  const std::string work = repos_ + "/site.work";
  const std::string push = "cd " + work + " && git checkout -q main && echo '<h1>v2</h1>' > docs/index.html && " +
                           "git -c user.name=t -c user.email=t@x commit -qam v2 && git push -q ../site.git main";
  const std::string url = "http://127.0.0.1:" + std::to_string(serve({"--after-fetch", push})) + "/site.git";
  // Read before the fetch, because the hook moves main as soon as the fetch has been served.
  const std::string v1 = testing::RevParse(repos_ + "/site.git", "main");
  store::GitRecord r = record(url);
  ASSERT_TRUE(store::CreateGitRecord(*store_, r));
  auto commit = bundler_.FetchAndUpdate(jobLog_, r, "nobody", "nogroup");
  ASSERT_TRUE(commit) << commit.error().Message();
  EXPECT_EQ(*commit, v1);
  // Proves that the later push really took place; without it the checks for v1 below would pass
  // even if the bundle followed the remote.
  ASSERT_NE(testing::RevParse(repos_ + "/site.git", "main"), v1);

  store::BundleRecord bundle;
  Status made = bundler_.CreateBundle(jobLog_, r, bundle);
  ASSERT_TRUE(made) << made.error().Message();
  // index.html lies at the top of the bundle, not under docs: the record's directory becomes the
  // bundle's root, and its sibling other is left out.
  EXPECT_EQ(readFile(bundle.DirPath() + "/index.html"), "<h1>v1</h1>\n");
  EXPECT_FALSE(fs::exists(bundle.DirPath() + "/other"));
  auto meta = store::GetAllBundleMetadata(*store_, bundle.Id);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["BundleSource"], "git");
  EXPECT_EQ((*meta)["BundleSourceRepo"], url);
  EXPECT_EQ((*meta)["BundleSourceBranch"], "main");
  EXPECT_EQ((*meta)["BundleSourceCommit"], v1);
  // The digests are those of the gzip archive itself.
  ASSERT_EQ(testing::Sh(work_, "md5sum " + bundle.TarPath() + " | cut -c1-32 > md5 && sha1sum " + bundle.TarPath() +
                                   " | cut -c1-40 > sha1"),
            0);
  // cut ends its output with a newline, which is added to the stored digest so that the two
  // compare equal.
  EXPECT_EQ((*meta)["BundleArchiveMD5"] + "\n", readFile(work_ + "/md5"));
  EXPECT_EQ((*meta)["BundleArchiveSHA1"] + "\n", readFile(work_ + "/sha1"));
  EXPECT_NE(bundle.UpdatedTime, store::TimePoint{});
  EXPECT_THAT(seen_->Messages(),
              ::testing::Contains(Sprintf("Finished creating bundle %d for app %d", bundle.Id.Int64(), app_)));

  // A dot with spaces around it selects the whole repository, so docs and other both appear, each
  // under its own name.
  r.ContentPath = " . ";
  store::BundleRecord whole;
  ASSERT_TRUE(bundler_.CreateBundle(jobLog_, r, whole));
  EXPECT_TRUE(fs::exists(whole.DirPath() + "/docs/index.html"));
  EXPECT_TRUE(fs::exists(whole.DirPath() + "/other/x"));
}

TEST_P(GitBundles, ASwappedTemporaryFileFailsTheBundleInsteadOfLeakingAFile) {
  const std::string secret = work_ + "/server.key";
  std::ofstream(secret) << "SECRET-KEY-MATERIAL";
  ::chmod(secret.c_str(), 0600);
  const std::string url = "http://127.0.0.1:" + std::to_string(serve()) + "/site.git";
  store::GitRecord r = record(url);
  auto commit = fetch(r);
  ASSERT_TRUE(commit);
  // Fetch does not update the record, so the commit is set by hand to have CreateBundle archive
  // exactly what was fetched.
  r.LastKnownCommit = *commit;

  // What a process of the run-as account could do to its own file.
  std::atomic<bool> stop = false, swapped = false;
  // Watches the temporary directory while the bundle is being made and replaces the archive with a
  // link to the secret once. The symlink test skips links, and the stop flag ends the loop if no
  // archive ever turns up, so that join returns.
  std::thread swapper([&] {
    while (!stop && !swapped) {
      for (const auto& e : fs::directory_iterator(cfg_->Server.TempDir)) {
        if (e.path().filename().string().starts_with("git-bundle.") && !e.is_symlink()) {
          fs::remove(e.path());
          fs::create_symlink(secret, e.path());
          swapped = true;
        }
      }
    }
  });
  store::BundleRecord bundle;
  Status made = bundler_.CreateBundle(jobLog_, r, bundle);
  stop = true;
  swapper.join();
  // If the swap was never made, a failed bundle would prove nothing about the check on the file's
  // name, so this comes first.
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(made);
  // readFile yields an empty string when no archive was stored, so this holds both for a missing
  // archive and for one without the secret.
  EXPECT_THAT(readFile(bundle.TarPath()), ::testing::Not(HasSubstr("SECRET")));
  // The link could also be written through, so the secret must still have its original content.
  EXPECT_EQ(readFile(secret), "SECRET-KEY-MATERIAL");
}

TEST_P(GitBundles, AStalledServerFailsTheFetchAtTheCommandTimeout) {
  cfg_->Git.CommandTimeout = config::Duration(Duration(2s));
  const std::string url = "http://127.0.0.1:" + std::to_string(serve({"--stall"})) + "/site.git";
  auto start = std::chrono::steady_clock::now();
  auto got = fetch(record(url));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "git fetch timed out after 2s");
  // The message shows which limit ended the fetch. The bound is far above the 2 s limit, leaving
  // room for a slow machine while still failing if the fetch waits on the stalled server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_P(GitBundles, ContentChangedRunsGitOnlyBetweenTwoKnownCommits) {
  const std::string url = "http://127.0.0.1:" + std::to_string(serve()) + "/site.git";
  auto v1 = fetch(record(url));
  ASSERT_TRUE(v1);
  // The second commit touches only other/x and the third only docs/index.html. So v1 to v2 lies
  // outside the record's directory and v2 to v3 inside it, and each pair differs by a single
  // commit.
  ASSERT_TRUE(testing::Commit(repos_ + "/site.work", "git checkout -q main && echo o2 > other/x", "outside"));
  ASSERT_EQ(testing::Sh(repos_ + "/site.work", "git push -q ../site.git main"), 0);
  auto v2 = fetch(record(url));
  ASSERT_TRUE(v2);
  ASSERT_TRUE(testing::Commit(repos_ + "/site.work", "echo v3 > docs/index.html", "inside"));
  ASSERT_EQ(testing::Sh(repos_ + "/site.work", "git push -q ../site.git main"), 0);
  auto v3 = fetch(record(url));
  ASSERT_TRUE(v3);
  struct Case {
    std::string name, last, next;
    bool want;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"same commit", *v1, *v1, false, "is unchanged; commit " + *v1},
      {"first commit", "", *v1, true, "is changed; first observed commit " + *v1},
      {"outside the directory", *v1, *v2, false, "checking for changes between commits"},
      {"inside the directory", *v2, *v3, true, "checking for changes between commits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::GitRecord r = record(url);
    // The old commit is set on a fresh record for each case; an empty one stands for a repository
    // that has not been observed yet.
    r.LastKnownCommit = c.last;
    auto changed = bundler_.ContentChanged(jobLog_, r, c.next);
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*changed, c.want);
    EXPECT_THAT(seen_->Messages(), ::testing::Contains(HasSubstr(c.said)));
  }
}

TEST_P(GitBundles, AFetchErrorIsRecordedOnEnabledRecordsOrTheGivenOne) {
  // All three share URL and branch and differ only in app and in whether they are enabled, so
  // nothing else can explain which of them receives the error.
  store::GitRecord on = record("http://h/x.git"), other = record("http://h/x.git"), off = record("http://h/x.git");
  other.AppId = MakeApp("other");
  off.AppId = MakeApp("off");
  on.Enabled = other.Enabled = true;
  ASSERT_TRUE(store::CreateGitRecord(*store_, on));
  ASSERT_TRUE(store::CreateGitRecord(*store_, other));
  ASSERT_TRUE(store::CreateGitRecord(*store_, off));
  ASSERT_TRUE(bundler_.RecordFetchError(on, "boom"));
  EXPECT_EQ(store::GetGitRecordById(*store_, other.Id)->LastError, "boom");
  // A disabled record is left alone when the error is reported for another record of the same
  // branch.
  EXPECT_EQ(store::GetGitRecordById(*store_, off.Id)->LastError, "");
  ASSERT_TRUE(bundler_.RecordFetchError(off, "bang"));
  EXPECT_EQ(store::GetGitRecordById(*store_, off.Id)->LastError, "bang");
  // Reporting on the disabled record still updates the enabled ones: the update by URL and branch
  // runs in both cases, and the disabled record is written in addition.
  EXPECT_EQ(store::GetGitRecordById(*store_, on.Id)->LastError, "bang");
}

HALYARD_INSTANTIATE_BACKENDS(GitBundles);

}  // namespace
}  // namespace halyard::gitbundles
