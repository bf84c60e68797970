// The environments file on the real binary: synced at start-up, followed
// while the server runs (edits, a bad edit, deletion), and a file that
// repeats one GUID in two cases stops start-up.
#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// Holds lower-case hex letters, so that upper-casing it gives a different string for the same
// GUID.
constexpr const char* kGuid = "3f0b5a38-8f7e-4c1e-9a43-2a1f6c9b7d10";

class EnvironmentFileServer : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    file_ = (root_ / "environments.yaml").string();
  }
  std::string config() { return writeConfig("[ExecutionEnvironments]\nConfigFilePath = " + file_ + "\n"); }
  void write(const std::string& contents) { std::ofstream(file_) << contents; }
  // The config-managed environments with their installation counts.
  std::string managed() {
    // The LEFT JOIN keeps environments without installations, and COUNT(i.id) skips their null id,
    // so image2 with none gives "image2|0". The timeout makes sqlite3 wait up to five seconds for
    // a lock that the running server holds.
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                              " \"SELECT e.name, COUNT(i.id) FROM environments e LEFT JOIN installations i ON "
                              "i.environment_id = e.id WHERE e.managed_by = 'config' GROUP BY e.id ORDER BY e.name\"");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // With the trailing newlines gone, no rows at all compare equal to "".
    return out;
  }
  // Counts matches that don't overlap. The part must not be empty, as the search moves on by its
  // length.
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // Gives one list entry that ends in a newline, so a caller can append further keys to it at an
  // indent of two spaces, as the GUID test does.
  static std::string definition(const std::string& name, bool python = false) {
    return "- name: " + name + "\n" +
           (python ? "  python:\n    installations:\n      - {version: 3.11.4, path: /opt/python/bin/python3}\n" : "");
  }

  std::string file_;
};

TEST_F(EnvironmentFileServer, EditsABadEditAndDeletionAreFollowedWithinATick) {
  write(definition("image1", true) + definition("image2"));
  ServerProcess p({"--config", config()});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  EXPECT_EQ(count(p.Output(), "Synced 2 config-managed environments"), 1u) << p.Output();
  EXPECT_EQ(managed(), "image1|1\nimage2|0");

  write(definition("image1", true) + definition("image2", true) + definition("image3"));
  auto edited = std::chrono::steady_clock::now();
  // The start-up message comes first in the list, so the new one has to follow it in the output.
  ASSERT_TRUE(p.WaitForInOrder({"Synced 2 config-managed environments", "Synced 3 config-managed environments"}, 6s))
      << p.Output();
  std::cout << "edit seen after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - edited).count()
            << " ms\n";
  EXPECT_EQ(managed(), "image1|1\nimage2|1\nimage3|0");

  // A bad edit is reported once, not on every tick, and keeps the rows.
  write("name: image1\n");
  ASSERT_TRUE(p.WaitForInOrder({"Synced 3 config-managed environments", "Failed to sync environments"}, 6s))
      << p.Output();
  // Leaves time for later ticks to meet the same bad file; a second report would make the count 2.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(count(p.Output(), "Failed to sync environments"), 1u) << p.Output();
  EXPECT_NE(p.Output().find("failed to parse environments YAML: line 1: the environments file must hold a list"),
            std::string::npos)
      << p.Output();
  // The rows are those of the last good sync, although the file no longer names them in a valid
  // list.
  EXPECT_EQ(managed(), "image1|1\nimage2|1\nimage3|0");

  fs::remove(file_);
  // The path is matched as a piece of its own, so the test doesn't depend on how the log sets it
  // off from the words around it.
  ASSERT_TRUE(p.WaitForInOrder({"Environments config file", file_,
                                "was deleted, removing all config-managed environments",
                                "Synced 0 config-managed environments"},
                               6s))
      << p.Output();
  EXPECT_EQ(managed(), "");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(EnvironmentFileServer, OneGuidInTwoCasesStopsStartUpAndStoresNothing) {
  std::string upper = kGuid;
  // The cast is needed because toupper is undefined for negative char values. Digits and hyphens
  // stay as they are: "3f0b5a38" becomes "3F0B5A38".
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write(definition("image1") + "  guid: " + kGuid + "\n" + definition("image1") + "  guid: " + upper + "\n");
  ServerProcess p({"--config", config()});
  // No signal is sent here: the server must end by itself, with status 1.
  EXPECT_EQ(p.Wait(), 1) << p.Output();
  EXPECT_NE(p.Output().find("Error: Unable to configure execution environments: failed to sync execution "
                            "environments from config file: duplicate environment guid"),
            std::string::npos)
      << p.Output();
  // The search is case-sensitive, so the output must show the second entry's GUID as the file
  // spells it, not in lower case.
  EXPECT_NE(p.Output().find(upper), std::string::npos) << p.Output();
  // The first entry isn't stored either, though it clashes with nothing before it: the file is
  // taken whole or not at all.
  EXPECT_EQ(managed(), "");
}

}  // namespace
}  // namespace hyit
