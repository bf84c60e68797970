/*
 * Checks the sandbox job from its argument list to a real run. The first two tests only build jobs
 * with MakeScriptCmdMounted and inspect the arguments, environment, profile and sealed payload.
 * The third starts a shell script through the helper and waits for its output and exit code. The
 * last one gives a process a real workspace and closes it. The small builder, owners and workspace
 * classes supply fixed answers, so the expected values can be written out in full.
 */
#include "job/sandboxed_proc/proc.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "job/sandboxed_proc/testing/fixture.h"
#include "job/session/payload.h"
#include "util/crypt/session_tls.h"
#include "util/nlohmann_json.h"

namespace halyard::job::sandboxed_proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testing::kPayloadKey;

// The program is the shell on the script, as the process sees it.
class shellBuilder final : public CmdLineBuilder {
 public:
  Result<CmdLine> BuildCmdLine(const CmdLineBuilderData& data) const override {
    // Asking the record for the script path, instead of using the host path, is what makes the
    // expected last argument /app/s.sh.
    HY_TRY_ASSIGN(std::string script, data.MountedScriptPath());
    return CmdLine{"/bin/sh", {script}};
  }
  std::vector<launcher::EnvironmentValue> BuildEnvironment() const override { return {{"BUILDER_VAR", "b"}}; }
};

// Gives the same owners whatever it is asked, so the workspace test does not depend on accounts
// looked up for an app.
class nobodyOwners final : public mounts::OwnersService {
 public:
  Result<mounts::Owners> NewOwnersForRuntime(int64_t, std::string_view, std::string_view) override {
    mounts::Owners o;
    o.SharedGroup = {"nogroup", 65534};
    o.ProcessUser = o.RuntimeUser = o.BuildUser = {"nobody", 65534};
    o.ProcessGroup = o.RuntimeGroup = o.BuildGroup = {"nogroup", 65534};
    return o;
  }
};

// Workspaces as numbered directories under one parent.
class workspaces final : public mounts::PermissionsManager {
 public:
  explicit workspaces(std::string parent) : parent_(std::move(parent)) {}
  Result<std::string> CreateWorkspaceDirectory(const mounts::Owners&) override {
    // The counter is raised before use, so the first directory is ws1, the name the workspace test
    // expects.
    std::string dir = parent_ + "/ws" + std::to_string(++made_);
    fs::create_directories(dir);
    return dir;
  }

 private:
  std::string parent_;
  int made_ = 0;
};

class SandboxedProc : public testing::SandboxedJobTest {
 protected:
  // The owners service and the permissions manager are null here, so a test that needs a workspace
  // builds its process from ProcServices instead. The job directory is the same on the host and in
  // the sandbox.
  std::unique_ptr<Proc> newProc(RunAsConfig runAs, std::string supervisor = "", int64_t memory = 0,
                                EnvMap encrypted = {}, EnvMap extra = {}) {
    return NewSandboxedProc(zqlog::DefaultLogger(), nullptr,
                            {"guid-s", app_, store::storetypes::BundleId(2), store::storetypes::VariantId(0)},
                            std::move(supervisor), runAs, memory, std::move(encrypted), std::move(extra), nullptr,
                            nullptr, manager_, store::storetypes::JobKey("SBKEY00000000001"),
                            store::storetypes::JobSecret("s"), dir_, dir_, passwords_,
                            std::make_shared<shellBuilder>(), NewDefaultScriptCommandMaker());
  }
};

// Compares the complete argument list, so a missing, extra or reordered word fails. The part up to
// the working directory comes from the table; the loop adds the words shared by the cases.
TEST_P(SandboxedProc, TheCommandLineElementByElement) {
  struct Case {
    std::string name;
    RunAsConfig runAs;
    bool pam;
    std::string supervisor;
    int64_t memory;
    std::vector<std::string> head;  // up to "--"
    std::vector<std::string> supervisorWords;
  };
  const std::vector<Case> cases = {
      {"privileged: the mounts, the limit, the supervisor",
       {"nobody", false, false, SessionProfile::Standard},
       false,
       "/usr/bin/env -u NOTHING",
       1048576,
       {"-U", "nobody", "-G", "nogroup", "-M", work_ + ":/app:ro", "--tmp-size", "2000000000", "-W", "/app/sub"},
       {"/usr/bin/env", "-u", "NOTHING"}},
      {"unprivileged in a user namespace: no mounts",
       {"nobody", true, true, SessionProfile::Standard},
       false,
       "",
       0,
       {"-U", "nobody", "-G", "nogroup", "--userns", "--unprivileged", "-W", "/app/sub"},
       {}},
      {"a PAM session",
       {"nobody", false, false, SessionProfile::Standard},
       true,
       "",
       0,
       {"-U", "nobody", "-G", "nogroup", "-P", "plain-svc", "-M", work_ + ":/app:ro", "--tmp-size", "2000000000", "-W",
        "/app/sub"},
       {}},
  };
  // The cases change one shared configuration and run in order. The PAM case comes last on purpose
  // for the code below the loop, which still needs its settings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Authentication.Provider = config::AuthProviderFromName(c.pam ? "pam" : "password");
    cfg_->PAM.UseSession = c.pam;
    cfg_->PAM.SessionService = "plain-svc";
    auto p = newProc(c.runAs, c.supervisor, c.memory);
    // The false makes the mount read-only, which shows up as ":ro" in the expected -M argument.
    // The unprivileged case adds the same mount, and its list proves that no -M is written for it,
    // though paths still resolve to /app.
    ASSERT_TRUE(p->Mounts().Add(work_, "/app", false));
    ASSERT_TRUE(p->SetExecutionParameters(work_ + "/s.sh", work_ + "/sub", ""));
    auto job = MakeScriptCmdMounted(Context::Background(), *p, *util::crypt::NewNoOpSessionTLSProvider());
    ASSERT_TRUE(job) << job.error().Message();
    std::vector<std::string> want = c.head;
    want.insert(want.end(), {"--", root_ + "/scripts/with-locale.sh", "HALYARD_SESSION_PLACEHOLDER"});
    want.insert(want.end(), c.supervisorWords.begin(), c.supervisorWords.end());
    // The program comes after the supervisor's words, with the script under its mounted path.
    want.insert(want.end(), {"/bin/sh", "/app/s.sh"});
    EXPECT_EQ(job->Command, root_ + "/ext/cellwarden");
    EXPECT_EQ(*job->Args, want);
    // The job keeps the host directory, while the -W argument checked above holds /app/sub.
    EXPECT_EQ(job->WorkingDirectory, work_ + "/sub");
    EXPECT_EQ(job->User, "nobody");
    EXPECT_EQ(job->Unprivileged, c.runAs.Unprivileged);
    // A job without a limit has no list at all, so an empty one takes its place for the size
    // checks.
    const auto limits = job->ResourceLimits.value_or(std::vector<launcher::ResourceLimit>{});
    auto profile = nlohmann::json::parse(job->Stdin);
    if (c.memory == 0) {
      EXPECT_TRUE(limits.empty());
      // The two forms differ for no limit: the job leaves it out, but the profile spells it as 0.
      EXPECT_EQ(profile["config"]["memoryLimitBytes"], 0);
    } else {
      ASSERT_EQ(limits.size(), 1u);
      EXPECT_EQ(limits[0].Type, "memory");
      EXPECT_EQ(limits[0].Value, "1048576");
      EXPECT_EQ(profile["config"]["memoryLimitBytes"], 1048576);
    }
    p->Close();
  }
  // The standard PAM session ran in the loop too, so this also shows that it never looks up a
  // password.
  EXPECT_EQ(passwords_->asked, 0);

  // The logged-in user's session needs the cached password.
  auto p = newProc({"nobody", false, false, SessionProfile::Authenticated});
  // Relies on PAM sessions still being switched on from the last case. Without them the password
  // would not be looked up and the job would be made. No mounts or execution parameters are set,
  // as the refusal comes before they are needed.
  auto refused = MakeScriptCmdMounted(Context::Background(), *p, *util::crypt::NewNoOpSessionTLSProvider());
  ASSERT_FALSE(refused);
  EXPECT_EQ(passwords_->asked, 1);
  const auto* linking = errors::As<cerrors::LinkingError>(refused.error());
  ASSERT_NE(linking, nullptr);
  EXPECT_EQ(linking->Code(), 403);
  EXPECT_EQ(refused.error().Message(), "Please Log In Again");
  p->Close();
}

// Follows one variable name, SHARED, given both sealed and plain, to show which part of the job
// each value ends up in.
TEST_P(SandboxedProc, SecretsTravelSealedAndTheEnvironmentKeepsItsOrder) {
  auto plain = newProc({"nobody", true, false, SessionProfile::Standard});
  auto job = MakeScriptCmdMounted(Context::Background(), *plain, *util::crypt::NewNoOpSessionTLSProvider());
  ASSERT_TRUE(job) << job.error().Message();
  // With no trace, certificate or encrypted variable the payload must still hold an empty array,
  // not null or a missing field.
  EXPECT_EQ(payloadOf(*job)["Environment"], nlohmann::json::array());
  plain->Close();

  const std::string sealed = *cfg_->Crypter()->Encrypt("top-secret");
  auto p = newProc({"nobody", true, false, SessionProfile::Standard}, "", 0, {{"SHARED", sealed}},
                   {{"SHARED", "plain"}, {"EXTRA", "e"}});
  job = MakeScriptCmdMounted(Context::Background(), *p, *util::crypt::NewNoOpSessionTLSProvider());
  ASSERT_TRUE(job) << job.error().Message();
  std::vector<std::string> names;
  for (const auto& v : *job->Environment.values) names.push_back(v.Name);
  // Gives the position of a name, or the size of the list when it is absent. A missing EXTRA would
  // therefore pass the next check but fail the later one against TMPDIR.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("BUILDER_VAR"), at("EXTRA"));
  auto from = std::find(names.begin(), names.end(), "TMPDIR");
  // Makes sure five names are left from TMPDIR on, since the range built next would otherwise run
  // past the end of the list.
  ASSERT_LE(5, names.end() - from);
  EXPECT_EQ(std::vector<std::string>(from, from + 5),
            (std::vector<std::string>{"TMPDIR", "USER", "USERNAME", "LOGNAME", "HOME"}));
  EXPECT_LT(at("EXTRA"), at("TMPDIR"));
  EXPECT_EQ(envValue(*job, "HOME"), envValue(*job, "TMPDIR"));  // no home of its own
  // Searches the whole standard input, so the clear text may appear neither in the profile nor in
  // the payload inside it.
  EXPECT_EQ(job->Stdin.find("top-secret"), std::string::npos);

  nlohmann::json entries = payloadOf(*job)["Environment"];
  // Just the encrypted variable is in the payload; the plain SHARED and EXTRA stay in the job's
  // environment.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "SHARED");
  // Opening the entry with the payload key shows that the value was sealed again for the session
  // and not passed on as it was stored.
  auto opener = *session::NewEncrypter(kPayloadKey);
  EXPECT_EQ(*opener->Decrypt(entries[0]["value"].get<std::string>()), "top-secret");
  p->Close();

  auto broken = newProc({"nobody", true, false, SessionProfile::Standard}, "", 0, {{"BAD", "not sealed"}});
  // A value that is not valid ciphertext stops the job, and the message names the variable at
  // fault.
  auto failed = MakeScriptCmdMounted(Context::Background(), *broken, *util::crypt::NewNoOpSessionTLSProvider());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("Failed to decrypt environment variable: BAD"));
  broken->Close();
}

// Runs the whole chain for real: the script prints two variables and its account name, then exits
// with a code that tells it apart from a plain success or a general failure.
TEST_P(SandboxedProc, AStartedProcessRunsAsTheAccountAndStartsOnce) {
  // The script is written by the test's account but read by nobody, so the mode set next must let
  // others read it whatever the umask. The shell gets it as an argument, so no execute bit is
  // needed.
  std::ofstream(work_ + "/s.sh") << "echo \"[$EXTRA $SHARED $(id -un)]\"\nexit 3\n";
  ::chmod((work_ + "/s.sh").c_str(), 0644);
  auto p = newProc({"nobody", true, false, SessionProfile::Standard}, "", 0,
                   {{"SHARED", *cfg_->Crypter()->Encrypt("opened")}}, {{"SHARED", "plain"}, {"EXTRA", "e"}});
  auto out = std::make_shared<io::StringWriter>();
  auto err = std::make_shared<io::StringWriter>();
  ASSERT_TRUE(p->SetStdout(out));
  ASSERT_TRUE(p->SetStderr(err));
  ASSERT_TRUE(p->SetExecutionParameters(work_ + "/s.sh", work_, ""));
  Status started = p->Start(Context::Background(), jobtag::Tag(jobtag::RunApp), std::nullopt, {});
  ASSERT_TRUE(started) << started.error().Message();
  // A started record refuses both calls, each with its own message.
  EXPECT_EQ(p->Start(Context::Background(), jobtag::Tag(jobtag::RunApp), std::nullopt, {}).error().Message(),
            "proc was previously started");
  EXPECT_EQ(p->SetExecutionParameters("", "", "").error().Message(),
            "Can't add execution parameters to a started process");
  // The exit code and output are read only after this channel closes, which marks the end of the
  // process. The 30 seconds bound the wait if it hangs.
  ASSERT_EQ(p->CloseChannel()->ReceiveFor(Duration(30s)).status, util::RecvStatus::kClosed);
  EXPECT_EQ(p->ExitCode(), 3);
  // SHARED prints as "opened", so the sealed value wins over the plain one of the same name. The
  // error output is added to the failure message.
  EXPECT_THAT(out->out, HasSubstr("[e opened nobody]")) << err->out;
  p->Close();
}

// The workspace holds one link to a directory and one to a file, both leading outside it. Removal
// has to delete the links and leave what they point to.
TEST_P(SandboxedProc, CloseRemovesTheWorkspaceButNothingItsLinksName) {
  fs::create_directories(work_ + "/outside");
  std::ofstream(work_ + "/outside/keep") << "k";
  ProcServices services{std::make_shared<nobodyOwners>(), std::make_shared<workspaces>(work_), manager_, passwords_,
                        NewDefaultScriptCommandMaker()};
  auto p = NewSandboxedProc(services, nullptr, {"guid-s", app_, store::storetypes::BundleId(2), {}}, "",
                            {"nobody", true, false, SessionProfile::Standard}, 0,
                            store::storetypes::JobKey("SBKEY00000000001"), store::storetypes::JobSecret("s"), dir_,
                            dir_, {}, {}, std::make_shared<shellBuilder>());
  // After this call the record has its workspace, made by the permissions manager above.
  ASSERT_TRUE(p->FinalizeNoMounts());
  // Copied now, because Close empties the record's own path and the checks below still need it.
  const std::string ws = p->TempDir();
  ASSERT_EQ(ws, work_ + "/ws1");
  fs::create_directory_symlink(work_ + "/outside", ws + "/dir-link");
  fs::create_symlink(work_ + "/outside/keep", ws + "/file-link");
  p->Close();
  // symlink_status looks at the entry itself, so even a dangling link left at this path would
  // count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
  EXPECT_TRUE(p->TempDir().empty());
  // One file covers both links: file-link points straight at it, and dir-link at the directory
  // that holds it.
  EXPECT_TRUE(fs::exists(work_ + "/outside/keep"));
}

// TEST_P only defines the tests; they run once the suite is instantiated with its parameters here.
HALYARD_INSTANTIATE_SQLITE_ONLY(SandboxedProc);

}  // namespace
}  // namespace halyard::job::sandboxed_proc
