// The unversioned content reads on the real server, on SQLite and on
// PostgreSQL: listing pages continue from the caller's continuation set,
// another user's request with that key starts a listing of its own, bad
// filters are the caller's errors, and a viewer reads an item without its
// owner's address or where it runs.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

// The macro is defined ahead of the fixture header so that a use of it there sees the value.
#define HALYARD_SOURCE_DIR HALYARD_SOURCE_ROOT
#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"

namespace {

using namespace hyit;
using nlohmann::json;

// The parameter of the suite. SetUp turns Postgres into a fresh database and a config section,
// while SQLite adds nothing to the config.
enum class Backend { SQLite, Postgres };

struct Answer {
  int status = 0;
  json body;
  std::string raw;
};

// Each test gets its own server and a publisher "pat", who owns the content the tests create.
// Requests go through curl, and rows that a test needs without an API call go straight into the
// server's database.
class LegacyRead : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal assertion in the base SetUp only returns from that function, so its outcome
    // has to be checked here before the server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string database;
    if (GetParam() == Backend::Postgres) {
      auto cluster = halyard::store::testing::PgCluster::Shared();
      // Without a PostgreSQL cluster the test is skipped and not failed, so the SQLite half of the
      // suite still counts.
      if (!cluster) GTEST_SKIP() << cluster.error().Message();
      auto url = (*cluster)->CreateDatabase();
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      database = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
      url_ = *url;
    }
    // HideEmailAddresses belongs to whichever section kPublishingConfig ends in, so it has to come
    // before the database text, which opens sections of its own.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--config", writeConfig(kPublishingConfig + "HideEmailAddresses = true\n" + database)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    const std::string made = pub_->PostJSON(
        "/__api__/v1/users", R"({"username":"pat","email":"pat@example.com","password":")" + kPassword +
                                 R"(","user_role":"publisher","__confirmed":true})");
    const std::string guid = jsonField(bodyOf(made), "guid");
    const std::string jar = (root_ / "pat-cookies").string();
    pub_->Login("pat", jar);
    // The key is made over pat's cookie session, since pat has no key yet to authenticate with.
    const std::string key = jsonField(
        bodyOf(capture("curl -s -i" + WithXSRF(jar) + "-X POST -H 'Content-Type: application/json' "
                       "--data '{\"name\":\"list\"}' " + pub_->base + "/__api__/v1/users/" + guid + "/keys")),
        "key");
    // The image test cuts the key back out of byPublisher_ by this same length of 32.
    ASSERT_EQ(key.size(), 32u) << made;
    // The text is pasted between curl arguments, so it carries a space at both ends.
    byPublisher_ = " -H 'Authorization: Key " + key + "' ";
  }

  // The query is whatever follows /applications: "?count=2", "/12" or "/12/config". The single
  // quotes keep an & in it from the shell, and auth must begin and end with a space.
  Answer get(const std::string& query, const std::string& auth) const {
    Answer a;
    a.raw = capture("curl -s -i" + auth + "'" + pub_->base + "/__api__/applications" + query + "'");
    // "HTTP/1.1 " is 9 characters long, so atoi starts at the code and stops at the next space:
    // "HTTP/1.1 200 OK" gives 200.
    a.status = a.raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(a.raw.c_str() + 9) : 0;
    // With exceptions off, a body that is not JSON becomes a discarded value instead of ending the
    // test here.
    a.body = json::parse(bodyOf(a.raw), nullptr, false);
    return a;
  }
  // The page must hold "applications", because operator[] on a const json does not check for a
  // missing key.
  static std::set<int64_t> ids(const json& page) {
    std::set<int64_t> out;
    for (const auto& r : page["applications"]) out.insert(r["id"].get<int64_t>());
    return out;
  }

  // Signal 0 delivers nothing; kill only reports whether the process exists.
  bool alive() const { return ::kill(server_->Pid(), 0) == 0; }
  // The one value a statement on the server's database gives.
  std::string sql(const std::string& query) const {
    // The query sits inside shell double quotes, so its string literals use single quotes and it
    // may hold no double quote or $. The SQLite client waits up to 5000 ms for a lock the server
    // holds. Error output is joined to the result, so a failed statement shows up in the caller's
    // message.
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + query + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A local group holding the viewer "vic"; its GUID.
  std::string makeGroup(const std::string& name) const {
    // SQLite stores the GUID as 16 raw bytes, PostgreSQL as a uuid value.
    const std::string guid = url_.empty() ? "randomblob(16)" : "gen_random_uuid()";
    // The principal comes first because the group takes MAX(id) as its principal. This holds as
    // long as nothing else adds a principal in between.
    sql("INSERT INTO principals DEFAULT VALUES");
    sql("INSERT INTO groups (principal_id, provider_key, name, guid) SELECT MAX(id), '" + name + "', '" + name +
        "', " + guid + " FROM principals");
    // The rows are matched by name, so the group name must be unused before the call, and a
    // missing "vic" would add no member.
    sql("INSERT INTO groups_users (group_id, user_id) SELECT g.id, u.id FROM groups g, users u WHERE g.name = '" +
        name + "' AND u.username = 'vic'");
    // Both forms give 32 lowercase hex digits without dashes, so the code below serves either
    // backend.
    std::string hex = sql(url_.empty() ? "SELECT lower(hex(guid)) FROM groups WHERE name = '" + name + "'"
                                       : "SELECT replace(guid::text, '-', '') FROM groups WHERE name = '" + name + "'");
    // Any other length is an error text from the client. It is returned unchanged, so the caller's
    // check for 36 characters prints it.
    if (hex.size() != 32) return hex;
    // The digits are grouped 8-4-4-4-12, and with four dashes the 32 become 36 characters.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
  std::string byPublisher_;
  // Empty on SQLite; sql() and makeGroup() choose their client and dialect by it.
  std::string url_;
};

// Four items and pages of two make exactly two full pages, so an item repeated or lost between
// them shows in the ids.
TEST_P(LegacyRead, ListingPagesContinueFromTheCallersOwnSet) {
  for (const char* name : {"north", "south", "east", "west"}) {
    const std::string made = capture("curl -s -i -X POST" + byPublisher_ +
                                     "-H 'Content-Type: application/json' --data '{\"name\":\"" + name + "\"}' " +
                                     pub_->base + "/__api__/applications");
    ASSERT_EQ(made.rfind("HTTP/1.1 200", 0), 0u) << made;
  }
  Answer first = get("?count=2", byPublisher_);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["applications"].size(), 2u);
  EXPECT_EQ(first.body["count"], 2);
  // Only a lower bound is checked: the total has to reach past the two items on this page.
  EXPECT_GE(first.body["total"].get<int>(), 3);
  const std::string key = first.body["continuation"];
  EXPECT_EQ(key.size(), 7u);

  // The start is an offset into the set: the first page held positions 0 and 1, this one holds 2
  // and 3.
  Answer next = get("?count=2&start=2&cont=" + key, byPublisher_);
  ASSERT_EQ(next.status, 200) << next.raw;
  EXPECT_EQ(next.body["continuation"], key);
  EXPECT_EQ(next.body["applications"].size(), 2u);
  std::set<int64_t> all = ids(first.body);
  // The insert reports false for an id the first page already held. Four distinct ids at the end
  // mean that both pages together cover every item created above.
  for (int64_t id : ids(next.body)) EXPECT_TRUE(all.insert(id).second) << "page overlap on " << id;
  EXPECT_EQ(all.size(), 4u);

  // A key that belongs to someone else is no error: the caller gets 200 and a different key.
  Answer foreign = get("?count=2&cont=" + key, pub_->byKey);
  ASSERT_EQ(foreign.status, 200) << foreign.raw;
  EXPECT_NE(foreign.body["continuation"], key);
  EXPECT_EQ(foreign.body["continuation"].get<std::string>().size(), 7u);

  Answer proxied = get("?filter=content_type:proxied", byPublisher_);
  EXPECT_EQ(proxied.status, 400) << proxied.raw;
  EXPECT_EQ(proxied.body["code"], 11);
  Answer role = get("?filter=min_role:Owner", byPublisher_);
  EXPECT_EQ(role.status, 400) << role.raw;
  EXPECT_EQ(role.body["code"], 11);
  // The single space stands for no credentials; it still has to part -i from the URL.
  Answer anonymous = get("", " ");
  EXPECT_EQ(anonymous.status, 401) << anonymous.raw;
  EXPECT_TRUE(alive());
}

TEST_P(LegacyRead, AViewerReadsAnItemWithoutAddressesOrRuntimeAndItsOwnerRetitlesIt) {
  const std::string made = capture("curl -s -i -X POST" + byPublisher_ +
                                   "-H 'Content-Type: application/json' --data '{\"name\":\"open\"}' " + pub_->base +
                                   "/__api__/applications");
  const json item = json::parse(bodyOf(made), nullptr, false);
  ASSERT_TRUE(item.is_object() && item.contains("guid")) << made;
  const std::string id = std::to_string(item["id"].get<int64_t>());
  // Opening the item to every logged-in user lets the viewer read it without being added to its
  // users.
  const std::string opened = capture("curl -s -i -X PATCH" + byPublisher_ +
                                     "-H 'Content-Type: application/json' --data '{\"access_type\":\"logged_in\"}' " +
                                     pub_->base + "/__api__/v1/content/" + item["guid"].get<std::string>());
  ASSERT_EQ(opened.rfind("HTTP/1.1 200", 0), 0u) << opened;

  Answer viewer = get("/" + id, WithXSRF(pub_->viewerJar));
  ASSERT_EQ(viewer.status, 200) << viewer.raw;
  EXPECT_EQ(viewer.body["app_role"], "viewer");
  // On a json that is not const, operator[] adds a missing key as null, so these null checks pass
  // both for a null field and for one left out.
  EXPECT_TRUE(viewer.body["owner_email"].is_null());
  EXPECT_EQ(viewer.body["owner_username"], "pat");
  for (const char* key : {"r_version", "py_version", "environment_guid", "cluster_name", "image_name"}) {
    EXPECT_TRUE(viewer.body[key].is_null()) << key;
  }
  Answer owner = get("/" + id, byPublisher_);
  EXPECT_EQ(owner.body["app_role"], "owner");
  // HideEmailAddresses hides the address from the owner too; the administrator below still gets
  // it.
  EXPECT_TRUE(owner.body["owner_email"].is_null());
  Answer admin = get("/" + id, pub_->byKey);
  EXPECT_EQ(admin.body["owner_email"], "pat@example.com");
  // The command ends in --data, so each use appends just its quoted body.
  const std::string update = "curl -s -i -X POST" + byPublisher_ + "-H 'Content-Type: application/json' '" +
                             pub_->base + "/__api__/applications/" + id + "' --data ";
  Answer titled;
  titled.raw = capture(update + "'{\"title\":\"New\"}'");
  titled.body = json::parse(bodyOf(titled.raw), nullptr, false);
  ASSERT_EQ(titled.raw.rfind("HTTP/1.1 200", 0), 0u) << titled.raw;
  EXPECT_EQ(titled.body["title"], "New");
  EXPECT_EQ(titled.body["name"], "open");
  EXPECT_TRUE(titled.body["users"].is_array());
  EXPECT_EQ(titled.body["url"], pub_->base + "/content/" + item["guid"].get<std::string>() + "/");
  // A change of app_mode is refused with 400 and code 53, unlike the title above.
  const std::string mode = capture(update + "'{\"app_mode\":9}'");
  EXPECT_EQ(mode.rfind("HTTP/1.1 400", 0), 0u) << mode;
  EXPECT_NE(bodyOf(mode).find("\"code\":53"), std::string::npos) << mode;
  Answer config = get("/" + id + "/config", byPublisher_);
  EXPECT_EQ(config.status, 200) << config.raw;
  EXPECT_EQ(config.body["logs_url"], pub_->base + "/halyard/#/apps/" + item["guid"].get<std::string>() + "/logs");
  EXPECT_TRUE(alive());
}

TEST_P(LegacyRead, AnImageIsSetReadAndRemovedByGuid) {
  const json item = json::parse(
      bodyOf(capture("curl -s -i -X POST" + byPublisher_ + "-H 'Content-Type: application/json' --data "
                     "'{\"name\":\"pictured\"}' " + pub_->base + "/__api__/applications")),
      nullptr, false);
  ASSERT_TRUE(item.is_object() && item.contains("guid"));
  const std::string guid = item["guid"], id = std::to_string(item["id"].get<int64_t>());
  const std::string url = pub_->base + "/__api__/applications/" + guid + "/image";
  const fs::path png = root_ / "image.png";
  // The escape \x89 ends before P, which is no hex digit, so the file starts with the byte 0x89
  // and then "PNG".
  std::ofstream(png) << "\x89PNG fake image bytes";
  auto send = [&](const std::string& args) {
    Answer a;
    // The empty Expect header keeps curl from asking for a 100 Continue, whose status line would
    // come first and be read as the status.
    a.raw = capture("curl -s -i" + byPublisher_ + "-H 'Expect:' " + args + " '" + url + "'");
    a.status = a.raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(a.raw.c_str() + 9) : 0;
    a.body = json::parse(bodyOf(a.raw), nullptr, false);
    return a;
  };
  EXPECT_EQ(send("-X POST --data-binary @" + png.string()).status, 200);
  Answer got = send("");
  ASSERT_EQ(got.status, 200) << got.raw;
  // The image is addressed by GUID, but the reply names it by the numeric id.
  EXPECT_NE(got.raw.find("image-" + id), std::string::npos) << got.raw;
  EXPECT_NE(got.raw.find("X-Deprecated-Endpoint: "), std::string::npos) << got.raw;
  EXPECT_EQ(bodyOf(got.raw), "\x89PNG fake image bytes");

  Answer empty = send("-X POST -H 'Content-Length: 0'");
  EXPECT_EQ(empty.status, 400) << empty.raw;
  EXPECT_EQ(empty.body["code"], 125);
  // A chunked body announces no length and is refused with the same code as an empty one, even
  // though it carries a whole image.
  Answer chunked = send("-X POST -H 'Transfer-Encoding: chunked' --data-binary @" + png.string());
  EXPECT_EQ(chunked.status, 400) << chunked.raw;
  EXPECT_EQ(chunked.body["code"], 125);
  // A body shorter than it announced, its sender gone: nothing replaces the
  // stored image.
  const std::string port = pub_->base.substr(pub_->base.rfind(':') + 1);
  const std::string token = byPublisher_.substr(byPublisher_.find("Key ") + 4, 32);
  // A raw socket is used to announce 100 bytes and send 10. Shutting down only the writing side
  // ends the body early while the reply can still be read. The doubled backslashes leave \r\n for
  // Python to interpret.
  const std::string shortBody = capture(
      "/usr/bin/python3 -c \"import socket; s=socket.create_connection(('127.0.0.1', " + port +
      ")); s.sendall(b'POST /__api__/applications/" + guid + "/image HTTP/1.1\\r\\nHost: x\\r\\n"
      "Authorization: Key " + token + "\\r\\nContent-Length: 100\\r\\n\\r\\nonly a few'); "
      "s.shutdown(socket.SHUT_WR); print(s.recv(4096).decode())\" 2>&1");
  // The reply may be anything but a success, even nothing; the read after it shows that the first
  // image is still stored.
  EXPECT_EQ(shortBody.find("200 OK"), std::string::npos) << shortBody;
  EXPECT_EQ(bodyOf(send("").raw), "\x89PNG fake image bytes");

  EXPECT_EQ(send("-X DELETE").status, 204);
  // A second delete finds no image and gives 404, so deletion is not silently repeatable.
  Answer again = send("-X DELETE");
  EXPECT_EQ(again.status, 404) << again.raw;
  EXPECT_EQ(again.body["code"], 17);
  EXPECT_TRUE(alive());
}

TEST_P(LegacyRead, UsersAndGroupsAreGivenRolesAndShownWithTheItem) {
  const json item = json::parse(
      bodyOf(capture("curl -s -i -X POST" + byPublisher_ + "-H 'Content-Type: application/json' --data "
                     "'{\"name\":\"shared\"}' " + pub_->base + "/__api__/applications")),
      nullptr, false);
  ASSERT_TRUE(item.is_object() && item.contains("id"));
  const std::string id = std::to_string(item["id"].get<int64_t>());
  const std::string group = makeGroup("analysts");
  ASSERT_EQ(group.size(), 36u) << group;
  // The body goes into shell single quotes and so may hold none itself.
  auto post = [&](const std::string& path, const std::string& body) {
    return capture("curl -s -i -X POST" + byPublisher_ + "-H 'Content-Type: application/json' --data '" + body +
                   "' " + pub_->base + "/__api__/applications/" + id + path);
  };
  // The same user is refused as an editor with 403 and code 33, then accepted as a viewer.
  const std::string asEditor = post("/users", R"({"guid":")" + pub_->viewerGuid + R"(","app_role":"editor"})");
  EXPECT_EQ(asEditor.rfind("HTTP/1.1 403", 0), 0u) << asEditor;
  EXPECT_NE(bodyOf(asEditor).find("\"code\":33"), std::string::npos) << asEditor;
  const std::string asViewer = post("/users", R"({"guid":")" + pub_->viewerGuid + R"(","app_role":"viewer"})");
  EXPECT_EQ(asViewer.rfind("HTTP/1.1 200", 0), 0u) << asViewer;
  const std::string grouped = post("/groups", R"({"guid":")" + group + R"("})");
  EXPECT_EQ(grouped.rfind("HTTP/1.1 200", 0), 0u) << grouped;

  Answer full = get("/" + id, byPublisher_);
  ASSERT_EQ(full.status, 200) << full.raw;
  // The viewer is listed once, from the direct grant; membership in the group adds no second
  // entry. The assertion also guards the [0] below.
  ASSERT_EQ(full.body["users"].size(), 1u) << full.raw;
  EXPECT_EQ(full.body["users"][0]["guid"], pub_->viewerGuid);
  EXPECT_EQ(full.body["users"][0]["app_role"], "viewer");
  ASSERT_EQ(full.body["groups"].size(), 1u) << full.raw;
  EXPECT_EQ(full.body["groups"][0]["guid"], group);
  // The one member is "vic", put there by makeGroup().
  EXPECT_EQ(full.body["groups"][0]["members"].size(), 1u);

  const std::string removed = capture("curl -s -i -X DELETE" + byPublisher_ + pub_->base + "/__api__/applications/" +
                                      id + "/users/" + pub_->viewerGuid);
  EXPECT_EQ(removed.rfind("HTTP/1.1 200", 0), 0u) << removed;
  EXPECT_TRUE(get("/" + id, byPublisher_).body["users"].empty());
  EXPECT_TRUE(alive());
}

// The generator names the runs by backend, such as Backends/LegacyRead.<test>/SQLite, in place of
// an index.
INSTANTIATE_TEST_SUITE_P(Backends, LegacyRead, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::SQLite ? "SQLite" : "Postgres"; });

}  // namespace
