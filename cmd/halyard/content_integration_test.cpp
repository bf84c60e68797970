// Managing content through the API against the built server: items made
// with a key, read one by one, listed with their filters and the failing
// ones, and kept from a viewer who may see none of them.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <regex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"
#include "util/testing/shell.h"

namespace {

using namespace hyit;
using nlohmann::json;

// Chooses the store for both parameterised suites. SQLite leaves the configuration without an
// extra database section, while Postgres gives each test a database made for it, or skips the test
// when no cluster can be had.
enum class Backend { SQLite, Postgres };

// The server on either back end (the parameter).
class ContentApi : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  // Works in a fixed order: base fixture, database choice, server, publishing accounts, then two
  // items. Each step uses what the one before it left, so none can be moved up.
  void SetUp() override {
    ResolvedServer::SetUp();
    // GTEST_SKIP and ASSERT_* return only from the function they stand in, so a skip or failure
    // inside a called set-up function has to be looked for here, or the rest would run without its
    // preconditions.
    if (IsSkipped() || HasFatalFailure()) return;
    // Has to come before writeConfig, because database_ is appended to the configuration that the
    // server is started with.
    useBackend();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--config", writeConfig(kPublishingConfig + database_)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    // The order fixes the indexes the tests rely on: guids_[0] is quarterly-sales and guids_[1] is
    // inventory. Listings come back the other way round, with inventory first.
    for (const char* name : {"quarterly-sales", "inventory"}) {
      const std::string made = pub_->PostJSON("/__api__/v1/content", std::string("{\"name\":\"") + name + "\"}");
      ASSERT_NE(made.find("HTTP/1.1 200"), std::string::npos) << made;
      guids_.push_back(jsonField(bodyOf(made), "guid"));
    }
  }

  // The status and body of a request; auth is curl's own arguments.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& auth = "") const {
    // An empty auth falls back to the API key. The URL stands in single quotes so that the shell
    // does not take the & between two query parameters as the end of the command.
    const std::string raw = capture("curl -s -i -X " + method + " " + (auth.empty() ? pub_->byKey : auth) + " '" +
                                    pub_->base + path + "'");
    // "HTTP/1.1 " is nine characters long, so atoi starts at the status: "HTTP/1.1 404 Not Found"
    // gives 404. Output that starts differently, such as nothing at all when curl could not
    // connect, gives 0.
    const int status = raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
    // With false as the last argument the parser does not throw. A body that is not JSON, such as
    // the empty one of a 204, becomes a discarded value, and the status can still be checked.
    return {status, json::parse(bodyOf(raw), nullptr, false)};
  }
  // Keeps the order of the list, so comparing the result with a vector also checks how the server
  // sorts.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    if (list.is_array()) {
      for (const auto& r : list) out.push_back(r["name"].get<std::string>());
    }
    return out;
  }
  // Signal 0 delivers nothing; kill only reports whether the process exists.
  bool alive() const { return ::kill(server_->Pid(), 0) == 0; }
  // Sets database_ for the parameter; skips without a PostgreSQL cluster.
  void useBackend() {
    // Leaves url_ and database_ empty, and sql() takes the empty url_ as the sign for SQLite.
    if (GetParam() == Backend::SQLite) return;
    auto cluster = halyard::store::testing::PgCluster::Shared();
    // This ends only useBackend; SetUp sees the skip through IsSkipped() and stops there.
    if (!cluster) GTEST_SKIP() << cluster.error().Message();
    auto url = (*cluster)->CreateDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    url_ = *url;
    // The fragment opens with its own section header, so it can follow other sections in the
    // configuration text.
    database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n";
  }
  // The rows of a query on the server's database, fields joined by "|".
  std::string sql(const std::string& query) const {
    // The server has the same SQLite file open, so the client waits up to 5000 ms for a lock
    // instead of failing at once. Errors are merged into the result by 2>&1 and so show up in
    // failure messages. The query is placed inside double quotes for the shell, so it must contain
    // neither double quotes nor a dollar sign; string literals in single quotes are fine.
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + query + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // curl -s -i with the key and a JSON body of method.
  std::pair<int, json> send(const std::string& method, const std::string& path, const std::string& body) const {
    // The body travels through a file, which spares it shell quoting and the limit on argument
    // length that a body of a megabyte would exceed. The file name is fixed, so two calls must not
    // overlap; threads that send at the same time need files of their own.
    const fs::path file = root_ / "body.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // curl opens the file.
    std::ofstream(file) << body;
    // The key argument is joined on without spaces and therefore has to bring its own on both
    // sides. The empty Expect header keeps curl from asking for "100 Continue", whose interim
    // status line would come first in the output and be read as the status.
    const std::string raw = capture("curl -s -i -X " + method + pub_->byKey + "-H 'Content-Type: application/json' -H 'Expect:' " +
                                    "--data-binary @" + file.string() + " '" + pub_->base + path + "'");
    const int status = raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
    return {status, json::parse(bodyOf(raw), nullptr, false)};
  }
  // A static site of one page deployed as the item name.
  Publishing::Deployed deployStatic(const std::string& name, const std::string& html) const {
    // The name serves three times: as the directory of the files, as the archive's file name and
    // as the item's name. Deploying a second site under the same name in one test would overwrite
    // the first one's files.
    const std::string site = archive(
        name, {{"manifest.json", R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})"},
               {"index.html", html}});
    return pub_->Deploy(R"({"name":")" + name + R"(","access_type":"acl"})", site);
  }
  // A gzipped tar of files (name, text) under root_/name.tar.gz.
  std::string archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) const {
    // Only this directory is created, so the file names must not contain subdirectories.
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::string list;
    for (const auto& [file, text] : files) {
      std::ofstream(dir / file) << text;
      list += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    // ASSERT_* needs a function returning void, so a failing tar is recorded with EXPECT and the
    // path is returned all the same.
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + list), 0);
    return out;
  }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
  // Filled by ContentApi::SetUp in creation order; stays empty in ContentRunAs, whose SetUp makes
  // no items.
  std::vector<std::string> guids_;
  // Empty on SQLite, which is how sql() picks its client.
  std::string url_;
  std::string database_;
};

TEST_P(ContentApi, ListsFiltersAndReadsItemsOnTheRealServer) {
  // The code counts only for refusals; on a 200 the names are compared instead. An empty name
  // filter is still a filter and matches nothing, whereas leaving it out lists both items. A
  // well-formed but unknown owner gives 404, a malformed one 400. The encoded characters in the
  // two refused names are CR LF and NUL.
  struct Case {
    std::string query;
    int status;
    int code;
    std::vector<std::string> names;
  } cases[] = {
      {"", 200, 0, {"inventory", "quarterly-sales"}},
      {"?name=inventory", 200, 0, {"inventory"}},
      {"?owner_guid=" + pub_->adminGuid, 200, 0, {"inventory", "quarterly-sales"}},
      {"?owner_guid=" + pub_->adminGuid + "&name=quarterly-sales", 200, 0, {"quarterly-sales"}},
      {"?owner_guid=" + pub_->viewerGuid, 200, 0, {}},
      {"?name=", 200, 0, {}},
      {"?name=a%0D%0Ab", 400, 5, {}},
      {"?name=a%00bcd", 400, 5, {}},
      {"?owner_guid=6f1e2d3c-4b5a-4978-8877-665544332211", 404, 9, {}},
      {"?owner_guid=12", 400, 25, {}},
      {"?include=tags,owner,vanity_url,bookmarked,schedule", 200, 0, {"inventory", "quarterly-sales"}},
      {"?include=everything", 400, 161, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, body] = call("GET", "/__api__/v1/content" + c.query);
    ASSERT_EQ(status, c.status) << body.dump();
    if (c.status == 200) {
      EXPECT_EQ(names(body), c.names);
    } else {
      EXPECT_EQ(body["code"], c.code) << body.dump();
    }
  }
  // Both items were made with the same key, so the first entry is enough to check the expanded
  // owner. Tags come back as an empty array, not as null or a missing field.
  auto [withAll, expanded] = call("GET", "/__api__/v1/content?include=owner,tags");
  ASSERT_EQ(withAll, 200);
  EXPECT_EQ(expanded[0]["owner"]["username"], "boss");
  EXPECT_EQ(expanded[0]["tags"], json::array());

  auto [got, item] = call("GET", "/__api__/v1/content/" + guids_[0]);
  ASSERT_EQ(got, 200) << item.dump();
  EXPECT_EQ(item["name"], "quarterly-sales");
  EXPECT_EQ(item["app_role"], "owner");
  // The same unknown GUID gives code 4 as an item and code 9 as an owner filter above, so the two
  // lookups can be told apart by the client.
  auto [missing, missingBody] = call("GET", "/__api__/v1/content/6f1e2d3c-4b5a-4978-8877-665544332211");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missingBody["code"], 4);
  auto [number, numberBody] = call("GET", "/__api__/v1/content/12");
  EXPECT_EQ(number, 400);
  EXPECT_EQ(numberBody["code"], 3);

  // No job has run, so nothing is failing.
  auto [failing, failingBody] = call("GET", "/__api__/content/failed");
  ASSERT_EQ(failing, 200) << failingBody.dump();
  EXPECT_EQ(failingBody, json::array());

  // The viewer holds no permission on either item: an empty list, 403 on
  // the item, and on the legacy route the same failing list.
  const std::string jar = capture("cat " + pub_->viewerJar);
  std::smatch token;
  // The viewer signs in by cookie instead of key. The pattern takes the word after the token's
  // name in the jar, which separates its columns with white space.
  ASSERT_TRUE(std::regex_search(jar, token, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << jar;
  // Passed as auth, this replaces the key altogether: the cookies name the viewer, and the token
  // from the jar is repeated in a header.
  const std::string viewer = "-b " + pub_->viewerJar + " -H 'X-Hlx-Xsrf: " + token[1].str() + "'";
  auto [listed, listedBody] = call("GET", "/__api__/v1/content", viewer);
  ASSERT_EQ(listed, 200) << listedBody.dump();
  EXPECT_EQ(listedBody, json::array());
  // The item exists but is not the viewer's to see, so the answer is 403 and not the 404 of an
  // unknown GUID.
  auto [refused, refusedBody] = call("GET", "/__api__/v1/content/" + guids_[0], viewer);
  EXPECT_EQ(refused, 403);
  EXPECT_EQ(refusedBody["code"], 19);
  EXPECT_TRUE(alive()) << server_->Output();
}

TEST_P(ContentApi, PatchChangesTitleLockAndRunAsOnTheRealServer) {
  const Publishing::Deployed d = deployStatic("site", "<p>open</p>");
  // Matches the raw text, so "finished" and "code" must stand next to each other in this order. A
  // deployment that finished with another code fails here, before the tests that depend on it.
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
  const std::string page = pub_->base + "/content/" + d.guid + "/";
  const std::string path = "/__api__/v1/content/" + d.guid;

  auto [titled, titledBody] = send("PATCH", path, R"({"title":"Quarterly site"})");
  ASSERT_EQ(titled, 200) << titledBody.dump();
  EXPECT_EQ(titledBody["title"], "Quarterly site");
  // A change of title must leave the active bundle in place; an update that dropped it would show
  // null here.
  EXPECT_FALSE(titledBody["bundle_id"].is_null()) << titledBody.dump();
  EXPECT_EQ(call("GET", path).second["title"], "Quarterly site");

  // Each body must be refused with its own code. The doubled backslashes reach the server as JSON
  // escapes, so the control characters appear only once the body is parsed. The description is
  // 1,048,576 characters long, which makes the whole body slightly larger than that.
  struct Case {
    std::string body;
    int status;
    int code;
  } refused[] = {
      {R"({"app_mode":"python-dash"})", 400, 121},
      {R"({"owner_guid":12})", 400, 121},
      {"{\"name\":\"bad\\r\\nname\"}", 400, 5},
      {"{\"name\":\"bad\\u0000name\"}", 400, 5},
      {R"({"description":")" + std::string(1 << 20, 'x') + R"("})", 400, 123},
      {R"({"run_as":")" + runAs_ + R"("})", 400, 55},
  };
  for (const auto& c : refused) {
    // Cut to 60 characters so that the long description does not fill the failure output.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto [status, body] = send("PATCH", path, c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    // Indexing a discarded value by key would throw, so the loop stops here when the reply was not
    // a JSON object.
    ASSERT_TRUE(body.is_object()) << status;
    EXPECT_EQ(body["code"], c.code) << body.dump();
  }
  auto [unknown, unknownBody] = send("PATCH", path, R"({"app_mode":"python-dash"})");
  EXPECT_NE(unknownBody["error"].get<std::string>().find("app_mode"), std::string::npos) << unknownBody.dump();

  // Shows the page as reachable before the lock, so the 403 further down can be put down to the
  // lock.
  ASSERT_TRUE(capture("curl -s -i" + pub_->byKey + page).starts_with("HTTP/1.1 200 OK\r\n"));
  auto [locked, lockedBody] = send("PATCH", path, R"({"locked":true,"locked_message":"Back soon"})");
  ASSERT_EQ(locked, 200) << lockedBody.dump();
  EXPECT_EQ(lockedBody["locked"], true);
  // The server's caches see the change within 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The key is the one the item was deployed with, so the lock holds even for its owner.
  EXPECT_TRUE(capture("curl -s -i" + pub_->byKey + page).starts_with("HTTP/1.1 403 ")) << server_->Output();
  ASSERT_EQ(send("PATCH", path, R"({"locked":false})").first, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(capture("curl -s -i" + pub_->byKey + page).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(alive()) << server_->Output();
}

TEST_P(ContentApi, EnvironmentVariablesAnswerNamesOnly) {
  const std::string path = "/__api__/v1/content/" + guids_[0] + "/environment";
  auto [empty, emptyBody] = call("GET", path);
  ASSERT_EQ(empty, 200) << emptyBody.dump();
  EXPECT_EQ(emptyBody, json::array());
  // Sent as ZETA, ALPHA and answered as ALPHA, ZETA: the reply is sorted and carries names without
  // values.
  auto [put, putBody] = send("PUT", path, R"([{"name":"ZETA","value":"zeta-secret"},{"name":"ALPHA","value":"alpha-secret"}])");
  ASSERT_EQ(put, 200) << putBody.dump();
  // Two strings in braces make a JSON array, since nlohmann builds an object only when each
  // element is itself a pair led by a string. The outer parentheses keep the comma from splitting
  // the macro's arguments.
  EXPECT_EQ(putBody, (json{"ALPHA", "ZETA"}));
  // PATCH merges where PUT replaces. An entry without a value removes the variable, so ALPHA goes,
  // BETA is added, and ZETA, which is not mentioned, stays.
  auto [patched, patchedBody] = send("PATCH", path, R"([{"name":"ALPHA"},{"name":"BETA","value":"beta-secret"}])");
  ASSERT_EQ(patched, 200) << patchedBody.dump();
  EXPECT_EQ(patchedBody, (json{"BETA", "ZETA"}));
  // An equals sign inside a name would otherwise read as a name and a value, so the name is
  // refused as a whole.
  auto [refused, refusedBody] = send("PATCH", path, R"([{"name":"HOME=/tmp","value":"x"}])");
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(refusedBody["error"], "HOME=/tmp is a disallowed environment variable.");

  const std::string audit = sql("SELECT event_desc FROM audit_logs WHERE action = 'updated_environment_variables'");
  // The entry records the PATCH above: one name added, one removed, and none under changed because
  // ZETA was left alone.
  EXPECT_NE(audit.find("added: [BETA], removed: [ALPHA], changed: []"), std::string::npos) << audit;
  // All three values sent above contain the word "secret", so a single search covers them in both
  // audit tables.
  const std::string all = sql("SELECT * FROM audit_logs") + sql("SELECT * FROM audit_objects");
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  EXPECT_TRUE(alive()) << server_->Output();
}

TEST_P(ContentApi, DeleteRemovesADeployedItemOnce) {
  const Publishing::Deployed d = deployStatic("gone", "<p>soon gone</p>");
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
  auto [got, item] = call("GET", "/__api__/v1/content/" + d.guid);
  ASSERT_EQ(got, 200);
  // The directory is named after the item's id, not the GUID used in URLs, so the item has to be
  // read before it is deleted.
  const fs::path dir = root_ / "data/apps" / item["id"].get<std::string>();
  // Without this check, a wrongly built path would make the later test for its absence pass.
  ASSERT_TRUE(fs::exists(dir));

  const std::string raw = capture("curl -s -i -X DELETE" + pub_->byKey + pub_->base + "/__api__/v1/content/" + d.guid);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 204 ")) << raw;
  EXPECT_FALSE(fs::exists(dir));
  // A second delete finds nothing and answers like an unknown GUID, with 404 and code 4.
  auto [again, againBody] = call("DELETE", "/__api__/v1/content/" + d.guid);
  EXPECT_EQ(again, 404);
  EXPECT_EQ(againBody["code"], 4);
  // The two items from SetUp must survive the deletion of the third.
  EXPECT_EQ(names(call("GET", "/__api__/v1/content").second), (std::vector<std::string>{"inventory", "quarterly-sales"}));
  EXPECT_TRUE(capture("curl -s -i" + pub_->byKey + pub_->base + "/content/" + d.guid + "/").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(alive()) << server_->Output();
}

TEST_P(ContentApi, AThumbnailIsSetAndRemoved) {
  const std::string url = pub_->base + "/__api__/v1/content/" + guids_[0] + "/thumbnail";
  const fs::path image = root_ / "thumb.png";
  // Only the first four bytes are those of a PNG; the upload is expected to succeed although the
  // rest is no image. The hex escape ends at P, which is not a hexadecimal digit.
  std::ofstream(image) << "\x89PNG not really";
  // The image is kept under the item's id, in a file called default. The path is worked out before
  // the upload so that both its appearance and its removal can be checked.
  const fs::path stored = root_ / "data/images" / call("GET", "/__api__/v1/content/" + guids_[0]).second["id"].get<std::string>() / "default";
  const std::string put =
      capture("curl -s -i -X PUT" + pub_->byKey + "-H 'Expect:' --data-binary @" + image.string() + " " + url);
  EXPECT_TRUE(put.starts_with("HTTP/1.1 204 ")) << put;
  EXPECT_TRUE(fs::exists(stored));
  // Chunked encoding makes curl send no Content-Length. The same image that was accepted above is
  // then refused with code 125.
  const std::string chunked = capture("curl -s -i -X PUT" + pub_->byKey + "-H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @" +
                                      image.string() + " " + url);
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 400 ")) << chunked;
  EXPECT_NE(bodyOf(chunked).find("\"code\":125"), std::string::npos) << chunked;
  const std::string del = capture("curl -s -i -X DELETE" + pub_->byKey + url);
  EXPECT_TRUE(del.starts_with("HTTP/1.1 204 ")) << del;
  EXPECT_FALSE(fs::exists(stored));
  // The item still exists but has no thumbnail any more, which gives code 17 where a missing item
  // gives code 4.
  auto [again, againBody] = call("DELETE", "/__api__/v1/content/" + guids_[0] + "/thumbnail");
  EXPECT_EQ(again, 404);
  EXPECT_EQ(againBody["code"], 17);
  EXPECT_TRUE(alive()) << server_->Output();
}

TEST_P(ContentApi, TagsAreCreatedAssignedAndListed) {
  // The name is stored without its outer spaces and without the trailing comma. A comma also
  // separates the levels in a tag path such as regions,west.
  auto [made, category] = send("POST", "/__api__/v1/tags", R"({"name":" Regions, "})");
  ASSERT_EQ(made, 200) << category.dump();
  EXPECT_EQ(category["name"], "Regions");
  auto [child, west] = send("POST", "/__api__/v1/tags",
                            R"({"name":"West","parent_id":")" + category["id"].get<std::string>() + R"("})");
  ASSERT_EQ(child, 200) << west.dump();
  const std::string id = west["id"].get<std::string>();
  // parent_id has to be a string; a number is refused by type before any tag is looked up under
  // it.
  auto [bare, bareBody] = send("POST", "/__api__/v1/tags", R"({"name":"x","parent_id":1})");
  EXPECT_EQ(bare, 400);
  EXPECT_EQ(bareBody["code"], 121);
  // Path parts are not trimmed: " West" with its leading space matches no tag, while the next
  // request finds the tag in spite of its lower case.
  auto [blank, blankBody] = call("GET", "/__api__/v1/tags/Regions,%20West");
  EXPECT_EQ(blank, 404) << blankBody.dump();
  auto [byPath, byPathBody] = call("GET", "/__api__/v1/tags/regions,west");
  ASSERT_EQ(byPath, 200) << byPathBody.dump();
  EXPECT_EQ(byPathBody["id"], id);

  auto [added, addedBody] = send("POST", "/__api__/v1/content/" + guids_[1] + "/tags", R"({"tag_id":")" + id + R"("})");
  ASSERT_EQ(added, 200) << addedBody.dump();
  auto [listed, tags] = call("GET", "/__api__/v1/content/" + guids_[1] + "/tags");
  ASSERT_EQ(listed, 200);
  ASSERT_EQ(tags.size(), 1u) << tags.dump();
  EXPECT_EQ(tags[0]["name"], "West");
  // Reads the assignment from the other side: from the tag to its items, where before it went from
  // the item to its tags.
  auto [tagged, items] = call("GET", "/__api__/v1/tags/" + id + "/content");
  ASSERT_EQ(tagged, 200);
  EXPECT_EQ(names(items), std::vector<std::string>{"inventory"});
  auto [expanded, withTags] = call("GET", "/__api__/v1/content/" + guids_[1] + "?include=tags");
  EXPECT_EQ(withTags["tags"][0]["name"], "West") << withTags.dump();
  EXPECT_TRUE(alive()) << server_->Output();
}

// Title changes race deployments of new bundles: every deployment's bundle
// stays active and the last title stands.
TEST_P(ContentApi, TitleChangesDuringDeploymentsKeepTheNewBundle) {
  const Publishing::Deployed d = deployStatic("racing", "<p>first</p>");
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
  const std::string path = "/__api__/v1/content/" + d.guid;
  std::atomic<bool> deploying{true};
  // Written by the deployer and read by the main thread only after join(), which orders the two
  // accesses, so it needs no atomic.
  std::string lastBundle;
  std::thread deployer([&] {
    for (int i = 0; i < 6; i++) {
      // Each round has a name of its own, and so its own directory and archive.
      const std::string site = archive("racing-" + std::to_string(i),
                                       {{"manifest.json", R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})"},
                                        {"index.html", "<p>" + std::to_string(i) + "</p>"}});
      const std::string uploaded = capture("curl -s" + pub_->byKey + "-X POST -H 'Content-Type: application/gzip' " +
                                           "--data-binary @" + site + " " + pub_->base + path + "/bundles");
      const std::string bundle = jsonField(uploaded, "id");
      const std::string deployed = pub_->PostJSON(path + "/deploy", "{\"bundle_id\":\"" + bundle + "\"}");
      const std::string task = jsonField(bodyOf(deployed), "task_id");
      // Asks up to 60 times with wait=1 and stops at the first finished reply. An empty task id,
      // from a deployment that was not accepted, skips the loop.
      for (int poll = 0; poll < 60 && !task.empty(); poll++) {
        if (capture("curl -s" + pub_->byKey + pub_->base + "/__api__/v1/tasks/" + task + "?wait=1")
                .find("\"finished\":true") != std::string::npos) {
          break;
        }
      }
      lastBundle = bundle;
    }
    // Comes after the last round, so the writers keep going through all six deployments.
    deploying = false;
  });
  // Four writers keep an update between its read and its write most of
  // the time, so each activation is likely to land inside one.
  std::atomic<int> patches{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      // One file per writer; with the shared body.json of send() the writers would overwrite each
      // other's bodies.
      const fs::path file = root_ / ("title-" + std::to_string(w) + ".json");
      while (deploying) {
        // The shared counter gives each change a title of its own, whichever writer sends it.
        std::ofstream(file) << R"({"title":"Title )" << ++patches << R"("})";
        // The body is thrown away and curl prints only the status, so the result is exactly "200"
        // on success.
        const std::string r = capture("curl -s -o /dev/null -w '%{http_code}' -X PATCH" + pub_->byKey +
                                      "-H 'Content-Type: application/json' --data-binary @" + file.string() + " '" +
                                      pub_->base + path + "'");
        EXPECT_EQ(r, "200");
      }
    });
  }
  // The deployer has to be joined first: it clears the flag that lets the writers leave their
  // loops.
  deployer.join();
  for (std::thread& t : writers) t.join();
  // One past the highest number used, so no writer has sent this title: after 40 changes it is
  // "Title 41".
  const std::string lastTitle = "Title " + std::to_string(patches.load() + 1);
  ASSERT_EQ(send("PATCH", path, R"({"title":")" + lastTitle + R"("})").first, 200);
  auto [got, item] = call("GET", path);
  ASSERT_EQ(got, 200);
  // An update that wrote back the whole item as it had read it before an activation would bring an
  // older bundle back, and this comparison would show it.
  EXPECT_EQ(item["bundle_id"], lastBundle) << patches.load() << " changes";
  EXPECT_EQ(item["title"], lastTitle);
  // More changes than deployments must have been made, or the run would say little about the two
  // overlapping.
  EXPECT_GT(patches.load(), 6);
  EXPECT_TRUE(alive()) << server_->Output();
}

// A second account in the content group, for run-as changes.
class ContentRunAs : public ContentApi {
 protected:
  // Repeats the steps of ContentApi::SetUp instead of calling it, because the second account and
  // the run-as setting must be in place before the server starts.
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    useBackend();
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the account is created, so TearDown tries to remove it even if the creation fails
    // part of the way; userdel's complaint about an unknown account is discarded.
    other_ = runAs_ + "b";
    // The new account gets the group of the first one as its primary group, no home directory and
    // no login shell.
    ASSERT_TRUE(halyard::util::testing::RunAccountTool("useradd -M -r -g " + runAs_ + " -s /usr/sbin/nologin " + other_));
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--config", writeConfig(kPublishingConfig + "[Applications]\nRunAsEnabled = true\n" + database_)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
  }
  void TearDown() override {
    // The server and its content first: an account with processes left is
    // not removed, and its group would outlive the test's own account.
    server_.reset();
    if (!other_.empty()) run("userdel " + other_ + " 2>/dev/null");
    ContentApi::TearDown();
  }
  // Gives the numeric user id as text, or "missing" when the file cannot be examined, so that
  // results can be compared directly with each other and with the output of id -u.
  static std::string ownerOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? std::to_string(st.st_uid) : "missing";
  }
  std::string other_;
};

TEST_P(ContentRunAs, ARunAsChangeGivesTheBundlesFilesToTheAccount) {
  // The manifest has to name a Python that this machine has, so the version is asked of the
  // interpreter itself. The newline it prints is cut off below, as a raw line break is not allowed
  // inside a JSON string.
  std::string version = capture("/usr/bin/python3 -c 'import platform; print(platform.python_version())'");
  while (!version.empty() && version.back() == '\n') version.pop_back();
  const std::string bundle = archive(
      "api", {{"manifest.json",
               R"({"version":1,"metadata":{"appmode":"python-fastapi","entrypoint":"app:app"},)"
               R"("python":{"version":")" + version + R"(","package_manager":{"name":"pip","package_file":"requirements.txt"}}})"},
              {"app.py",
               "async def app(scope, receive, send):\n"
               "    await send({'type': 'http.response.start', 'status': 200, 'headers': []})\n"
               "    await send({'type': 'http.response.body', 'body': b'hello'})\n"},
              {"requirements.txt", ""}});
  const Publishing::Deployed d = pub_->Deploy(R"({"name":"api","access_type":"acl"})", bundle);
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
  auto [got, item] = call("GET", "/__api__/v1/content/" + d.guid);
  ASSERT_EQ(got, 200);
  ASSERT_TRUE(item["bundle_id"].is_string()) << item.dump();
  // Bundles are unpacked under data/apps, then the item's id, then the bundle's id.
  const fs::path dir = root_ / "data/apps" / item["id"].get<std::string>() / item["bundle_id"].get<std::string>();
  // Remembered so that the last step can show the files going back to exactly this owner.
  const std::string before = ownerOf(dir / "app.py");
  ASSERT_NE(before, "missing") << dir;

  auto [changed, changedBody] = send("PATCH", "/__api__/v1/content/" + d.guid, R"({"run_as":")" + other_ + R"("})");
  ASSERT_EQ(changed, 200) << changedBody.dump();
  EXPECT_EQ(changedBody["run_as"], other_);
  // tr removes the newline that id prints; otherwise the two strings could never be equal.
  EXPECT_EQ(ownerOf(dir / "app.py"), capture("id -u " + other_ + " | tr -d '\\n'"));
  EXPECT_NE(ownerOf(dir / "app.py"), before);

  // Back to the default account.
  auto [cleared, clearedBody] = send("PATCH", "/__api__/v1/content/" + d.guid, R"({"run_as":""})");
  ASSERT_EQ(cleared, 200) << clearedBody.dump();
  EXPECT_TRUE(clearedBody["run_as"].is_null());
  EXPECT_EQ(ownerOf(dir / "app.py"), before);
  EXPECT_TRUE(alive()) << server_->Output();
}

TEST_P(ContentRunAs, AnItemRunningAsItsOwnAccountUsesTheEnvironmentBuiltForIt) {
  std::string version = capture("/usr/bin/python3 -c 'import platform; print(platform.python_version())'");
  while (!version.empty() && version.back() == '\n') version.pop_back();
  const std::string bundle = archive(
      "wsgi", {{"manifest.json",
                R"({"version":1,"metadata":{"appmode":"python-api","entrypoint":"app:app"},)"
                R"("python":{"version":")" + version + R"(","package_manager":{"name":"pip","package_file":"requirements.txt"}}})"},
               {"app.py",
                "def app(environ, start_response):\n"
                "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
                "    return [b'served as its own account']\n"},
               {"requirements.txt", ""}});
  const Publishing::Deployed d = pub_->Deploy(R"({"name":"wsgi","access_type":"acl"})", bundle);
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
  // The change comes after the deployment, so the environment built for the item has to serve the
  // new account as well.
  auto [changed, changedBody] = send("PATCH", "/__api__/v1/content/" + d.guid, R"({"run_as":")" + other_ + R"("})");
  ASSERT_EQ(changed, 200) << changedBody.dump();

  // This is the first request to the item, so the reply may take up to 60 seconds while the
  // application gets going.
  const std::string reply = capture("curl -s -i --max-time 60" + pub_->byKey + pub_->base + "/content/" + d.guid + "/");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply << server_->Output();
  EXPECT_NE(reply.find("served as its own account"), std::string::npos) << reply;
}

// Gives the readable last part of each test's name, such as
// Backends/ContentApi.AThumbnailIsSetAndRemoved/lite. GoogleTest accepts only letters, digits and
// underscores here.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "lite" : "pg";
}
INSTANTIATE_TEST_SUITE_P(Backends, ContentApi, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, ContentRunAs, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

// Two servers on one PostgreSQL database: what is done to an item through
// a reaches its processes on b.
class TwoContentServers : public ResolvedServer {
 protected:
  // Prepares only the database; the test starts the servers itself because each needs its own
  // configuration. Without a PostgreSQL cluster the test is skipped.
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto cluster = halyard::store::testing::PgCluster::Shared();
    if (!cluster) GTEST_SKIP() << cluster.error().Message();
    auto url = (*cluster)->CreateDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    url_ = *url;
  }
  // One node's configuration: its name, temporary directory and socket.
  std::string nodeConfig(const std::string& node) {
    // Temporary directory, socket and configuration file carry the node's name, so the two servers
    // do not collide under one root. The database URL is the same for both, and the node name is
    // what the jobs table holds as hostname.
    fs::create_directories(root_ / ("tmp-" + node));
    return writeConfig(kPublishingConfig + "[Server]\nNodeName = " + node + "\nTempDir = " +
                           (root_ / ("tmp-" + node)).string() + "\n[HTTP]\nUnixDomainSocket = " +
                           (root_ / "run" / (node + ".sock")).string() +
                           "\n[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n",
                       node + ".gcfg");
  }
  std::string sql(const std::string& query) {
    std::string out = capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Polls until done() holds or limit passes.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // One last look after the time is up counts a result that arrived during the final sleep. It
    // also means done() runs at least once, even with a limit of zero.
    return done();
  }
  // The running job of guid's item on b after one request through b.
  std::string workerOnB(const Publishing& b, const std::string& guid) {
    const std::string reply = capture("curl -s -i" + b.byKey + b.base + "/content/" + guid + "/");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    // Status 0 marks a running job. The result is a single key only while b runs one job, so an
    // earlier item's job must have ended before this is called for the next.
    return sql("SELECT key FROM jobs WHERE hostname = 'b' AND status = 0");
  }

  std::string url_;
};

TEST_F(TwoContentServers, LockingAndDeletingThroughOneServerEndTheJobsOfTheOther) {
  const std::string configA = nodeConfig("a");
  const std::string configB = nodeConfig("b");
  // b starts first and has its accounts set up; a then joins a database that already holds them.
  ServerProcess b({"--config", configB});
  std::optional<Publishing> onB = SetUpPublishing(b, root_);
  ASSERT_TRUE(onB);
  ServerProcess a({"--config", configA});
  const std::string portA = httpPort(a);
  ASSERT_FALSE(portA.empty()) << a.Output();
  // Waits until a has finished starting, since the requests below go straight to it.
  ASSERT_TRUE(a.WaitFor(kReachedTheEnd)) << a.Output();
  const std::string baseA = "http://127.0.0.1:" + portA;
  // Uses the key that was made through b. It is valid on a because both servers read the same
  // database.
  auto patchThroughA = [&](const std::string& guid, const std::string& body) {
    return capture("curl -s -i -X PATCH" + onB->byKey + "-H 'Content-Type: application/json' --data '" + body + "' " +
                   baseA + "/__api__/v1/content/" + guid);
  };

  // The large idle_timeout keeps the job from ending through idleness, so its end can be put down
  // to the lock.
  const auto locked = onB->Deploy(R"({"name":"locked-up","access_type":"acl","idle_timeout":3600})", UpArchive(root_));
  ASSERT_NE(locked.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << locked.last;
  const std::string lockedJob = workerOnB(*onB, locked.guid);
  ASSERT_FALSE(lockedJob.empty()) << sql("SELECT key, hostname, status FROM jobs");
  const std::string reply = patchThroughA(locked.guid, R"({"locked":true})");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  // a cannot end a process of the other node itself, so it leaves an order in the shared database,
  // addressed to the node where the job runs.
  EXPECT_EQ(sql("SELECT hostname FROM job_killorders WHERE job_id = (SELECT id FROM jobs WHERE key = '" + lockedJob +
                "')"),
            "b");
  // b's poller looks every 5 to 10 seconds.
  EXPECT_TRUE(eventually([&] { return sql("SELECT status FROM jobs WHERE key = '" + lockedJob + "'") != "0"; }, 30s))
      << b.Output();

  const auto doomed = onB->Deploy(R"({"name":"doomed-up","access_type":"acl","idle_timeout":3600})", UpArchive(root_));
  ASSERT_NE(doomed.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << doomed.last;
  const std::string doomedJob = workerOnB(*onB, doomed.guid);
  ASSERT_FALSE(doomedJob.empty()) << sql("SELECT key, hostname, status FROM jobs");
  const std::string deleted =
      capture("curl -s -i -X DELETE" + onB->byKey + baseA + "/__api__/v1/content/" + doomed.guid);
  ASSERT_TRUE(deleted.starts_with("HTTP/1.1 204 ")) << deleted;
  // Holds as soon as the job's row has a status other than 0; a row that is gone gives an empty
  // answer and counts as ended too.
  EXPECT_TRUE(eventually([&] { return sql("SELECT status FROM jobs WHERE key = '" + doomedJob + "'") != "0"; }, 30s))
      << b.Output();
  // Ending the jobs must leave both servers themselves running.
  EXPECT_EQ(::kill(a.Pid(), 0), 0) << a.Output();
  EXPECT_EQ(::kill(b.Pid(), 0), 0) << b.Output();
}

}  // namespace
