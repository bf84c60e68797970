// Sharing content on the real server, on SQLite and PostgreSQL: access
// requests and share mails delivered to a real SMTP server, the v1 access
// list, execution environment grants, bookmarks, share links and vanity
// paths, with the races and hostile inputs they must survive.

#include "cmd/halyard/integration_fixture.h"
#include "mailsender/mime_tree.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace {

using namespace hyit;
using nlohmann::json;

enum class Backend { SQLite, Postgres };

// aiosmtpd recording each mail with its envelope recipients (a Bcc leaves
// no header) as one JSON line; it prints LISTENING once it accepts.
constexpr const char* kRecordingSmtp = R"(import json, signal, sys
from aiosmtpd.controller import Controller

class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(sys.argv[2], "a") as f:
            f.write(json.dumps({"rcpt_tos": envelope.rcpt_tos,
                                "data": envelope.original_content.decode("utf-8", "replace")}) + "\n")
        return "250 OK"

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
controller = Controller(Handler(), hostname="127.0.0.1", port=int(sys.argv[1]))
controller.start()
print("LISTENING", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
)";

// One mail as the SMTP server received it.
struct Mail {
  // The recipients named to the SMTP server, in the order given. They include blind copies, which
  // the headers do not show.
  std::vector<std::string> envelope;
  std::map<std::string, std::string> headers;  // unfolded, by name
  halyard::mailsender::MimeNode body;
  // The decoded leaves by content type, and the inline parts' content IDs.
  std::string text, html;
  // In the order the parts stand in the mail, since the tree is walked depth first.
  std::vector<std::string> contentIds;
};

// Walks the tree depth first; a node with children adds nothing of its own. When two leaves share
// a type, the later one replaces the earlier.
void collectLeaves(const halyard::mailsender::MimeNode& n, Mail& m) {
  if (!n.Children.empty()) {
    for (const auto& c : n.Children) collectLeaves(c, m);
    return;
  }
  // Tested before the content type, so an inline part is recorded by its ID and cannot be taken
  // for the mail's text.
  if (!n.ContentID.empty()) {
    m.contentIds.push_back(n.ContentID);
  } else if (n.ContentType == "text/plain") {
    m.text = n.Content;
  } else if (n.ContentType == "text/html") {
    m.html = n.Content;
  }
}

// Builds a Mail from one line of the recording: the headers are split by hand so that their raw
// form can be compared, while the body goes through ParseMimeTree and collectLeaves.
Mail parseMail(const json& record) {
  Mail m;
  for (const auto& r : record["rcpt_tos"]) m.envelope.push_back(r.get<std::string>());
  const std::string data = record["data"].get<std::string>();
  // The headers end at the first blank line. If there is none, find gives npos and the whole text
  // is taken as headers.
  const std::string head = data.substr(0, data.find("\r\n\r\n"));
  std::string name;
  for (size_t pos = 0; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    // The cut above removed the last header's line end, so that line runs to the end of the text;
    // pos then passes head.size() and the loop stops.
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    // A line that starts with a space or tab continues the header before it. It is appended with
    // that blank kept, so a folded value reads as one line.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      m.headers[name] += line;
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
      name = line.substr(0, colon);
      // Skips the colon and the space after it: in "To: x" the colon is at 2 and the value starts
      // at 4. A header that occurs twice keeps its last value.
      m.headers[name] = line.substr(colon + 2);
    }
  }
  auto tree = halyard::mailsender::ParseMimeTree(data);
  // Not fatal, because ASSERT cannot be used in a function that returns a value. A mail whose tree
  // cannot be parsed comes back with its envelope and headers alone.
  EXPECT_TRUE(tree) << tree.error().Message();
  if (tree) {
    m.body = *tree;
    collectLeaves(m.body, m);
  }
  return m;
}

// Each test runs a recording SMTP server next to the Halyard server. SetUp prepares the database
// settings and the SMTP side; the test itself calls start(), since its settings differ per test,
// and only then can the request helpers be used.
class Sharing : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // Skips and fatal failures end only the function they occur in, so the check is repeated after
    // each of the two calls.
    if (IsSkipped() || HasFatalFailure()) return;
    useBackend();
    if (IsSkipped() || HasFatalFailure()) return;
    smtpPort_ = halyard::util::testing::FreeLoopbackPort();
    const fs::path script = root_ / "smtp.py";
    std::ofstream(script) << kRecordingSmtp;
    // The interpreter is run as the program, with the script, the port and the file to record into
    // as its arguments.
    smtp_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{script.string(), std::to_string(smtpPort_), (root_ / "mails.jsonl").string()},
        std::vector<std::string>{}, "/usr/bin/python3");
    // Without this wait the server could try to send its first mail before anything accepts on the
    // port.
    ASSERT_TRUE(smtp_->WaitFor(std::regex("LISTENING"))) << smtp_->Output();
  }
  void TearDown() override {
    // gtest calls TearDown even after a skipped or failed SetUp, so either process may not exist.
    // The Halyard server ends first, while its mail server is still there, and has to exit with
    // status 0 in every test.
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Output();
    }
    if (smtp_) {
      smtp_->Signal(SIGTERM);
      smtp_->Wait();
    }
    ResolvedServer::TearDown();
  }
  void useBackend() {
    // For SQLite url_ and database_ stay empty, and sql() takes the empty url_ as its sign to read
    // the SQLite file.
    if (GetParam() == Backend::SQLite) return;
    auto cluster = halyard::store::testing::PgCluster::Shared();
    if (!cluster) GTEST_SKIP() << cluster.error().Message();
    auto url = cluster.value()->CreateDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    // Kept apart from the settings text because sql() hands it to psql.
    url_ = *url;
    database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n";
  }
  // Starts the server mailing through the recording SMTP server (or with
  // the mail provider "none") with extra settings.
  void start(const std::string& extra = "", bool mail = true) {
    // The extra settings are appended after all sections, so they have to begin with a section
    // header; otherwise they would fall into [SMTP], or into [EarlyAccess] when mail is off.
    std::string settings = kPublishingConfig + database_ + "[EarlyAccess]\nShareLink = true\n";
    if (mail) {
      // Address is what links in mails are built from, so they carry this public name and not the
      // loopback address that the requests use. EmailTo is the visible recipient when a mail goes
      // to several.
      settings += "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\nAddress = "
                  "https://halyard.example.com/\nEmailTo = undisclosed@example.com\n[SMTP]\nHost = 127.0.0.1\nPort = " +
                  std::to_string(smtpPort_) + "\nStartTLS = never\n";
    }
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(settings + extra)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    pamJar_ = (root_ / "pam-cookies").string();
    // A publisher beside the administrator and the viewer, used where a rule turns on the
    // account's role.
    const std::string pam = pub_->PostJSON("/__api__/v1/users", R"({"username":"pam","email":"pam@example.com",)"
                                                                R"("password":")" + kPassword +
                                                                    R"(","user_role":"publisher","__confirmed":true})");
    pamGuid_ = jsonField(bodyOf(pam), "guid");
    ASSERT_FALSE(pamGuid_.empty()) << pam;
    pub_->Login("pam", pamJar_);
    // The title is what the mail subjects and texts are expected to name.
    auto item = send("POST", "/__api__/v1/content", R"({"name":"sales","title":"Sales"})");
    ASSERT_EQ(item.first, 200) << item.second.dump();
    item_ = item.second["guid"].get<std::string>();
  }

  struct Reply {
    // Stays 0 when the output has no HTTP/1.1 status line, for instance when curl could not
    // connect.
    int status = 0;
    std::string contentType;
    std::string raw;
    json body;
  };
  // A request as the administrator (auth empty) or with curl's own auth
  // arguments, the body from a file so that no shell quoting touches it.
  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& auth = "") const {
    // The empty Expect header stops curl from asking for a 100 Continue before a large body. Its
    // status line would otherwise come first in the output and be read as the reply's status.
    std::string cmd = "curl -s -i -X " + method + (auth.empty() ? pub_->byKey : auth) + "-H 'Expect:' ";
    if (!body.empty()) {
      // Named by thread, because together() issues requests from several threads at once and a
      // shared file would mix up their bodies. Within one thread the file can be reused, as curl
      // has ended before the next request.
      const fs::path file = root_ / ("body-" + std::to_string(::gettid()) + ".json");
      std::ofstream(file) << body;
      cmd += "-H 'Content-Type: application/json' --data-binary @" + file.string() + " ";
    }
    Reply r;
    r.raw = capture(cmd + "'" + pub_->base + path + "'");
    // rfind from position 0 tests for a prefix. The prefix is nine characters long, so for
    // "HTTP/1.1 201 Created" the number is read from "201" onwards.
    r.status = r.raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(r.raw.c_str() + 9) : 0;
    std::smatch type;
    // The pattern stops at the carriage return, so the value carries no line end.
    if (std::regex_search(r.raw, type, std::regex("Content-Type: ([^\r]*)"))) r.contentType = type[1].str();
    // An empty or non-JSON body gives a discarded value and no exception, and code() reads that as
    // 0.
    r.body = json::parse(bodyOf(r.raw), nullptr, false);
    return r;
  }
  // The short form for calls as the administrator where only the status and the JSON matter.
  std::pair<int, json> send(const std::string& method, const std::string& path, const std::string& body) const {
    Reply r = request(method, path, body);
    return {r.status, r.body};
  }
  // 0 stands for a reply without an error code, so a successful reply fails a comparison with an
  // expected code.
  static int code(const Reply& r) { return r.body.is_object() && r.body.contains("code") ? r.body["code"].get<int>() : 0; }
  // Like pam() below, gives curl arguments fit for the auth parameter of request(): the cookie jar
  // together with the XSRF token.
  std::string viewer() const { return WithXSRF(pub_->viewerJar); }
  std::string pam() const { return WithXSRF(pamJar_); }
  std::string access(const std::string& item) const { return "/__api__/v1/content/" + item + "/permissions"; }
  // This path has no v1 in it, unlike the access list above.
  std::string askFor(const std::string& item) const { return "/__api__/content/" + item + "/permissions-request"; }

  // The rows of a query on the server's database, fields joined by "|".
  std::string sql(const std::string& query) const {
    // The server has the SQLite file open, so the query waits up to five seconds for a lock. Both
    // tools print bare rows with "|" between fields, and their errors are merged in, so a failed
    // query shows up in the comparison. The query stands in double quotes in the shell and may
    // contain single quotes only.
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + query + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The mails received, waiting up to five seconds for count of them.
  std::vector<Mail> mails(size_t count) const {
    std::vector<Mail> out;
    // A hundred rounds of 50 ms. It returns as soon as enough mails are there, and otherwise with
    // what has arrived, so callers check the size themselves.
    for (int i = 0; i < 100; i++) {
      // The file is read from its start in each round, so the mails of the round before have to be
      // dropped or they would be counted twice.
      out.clear();
      std::ifstream in(root_ / "mails.jsonl");
      for (std::string line; std::getline(in, line);) out.push_back(parseMail(json::parse(line)));
      if (out.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }
  // Signal 0 delivers nothing and only tests that the process exists.
  bool alive() const { return ::kill(server_->Pid(), 0) == 0; }
  // Runs the requests at once; their replies in order.
  std::vector<Reply> together(const std::vector<std::function<Reply()>>& calls) const {
    // Sized before the threads start, so each writes its own element and no lock is needed. The
    // index is captured by value because the loop goes on changing it.
    std::vector<Reply> out(calls.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); i++) threads.emplace_back([&, i] { out[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return out;
  }

  int smtpPort_ = 0;
  // Declared empty: smtp_ is filled by SetUp and server_ by start(), and TearDown tests both.
  std::unique_ptr<ServerProcess> smtp_, server_;
  std::optional<Publishing> pub_;
  // url_ is empty on SQLite. item_ is the content titled Sales that start() creates, and pamGuid_
  // the principal most grants name.
  std::string url_, database_, pamJar_, pamGuid_, item_;
};

TEST_P(Sharing, RequestAndShareMailsReachTheirRecipients) {
  // Adds a notification address that belongs to no account; it is the last of the four expected
  // recipients of the request mail.
  start("[Notifications \"permission_requests\"]\nEmail = ops@example.com\n");
  // pam becomes a collaborator: the request mail goes to three.
  ASSERT_EQ(request("POST", access(item_), R"({"principal_guid":")" + pamGuid_ +
                                               R"(","principal_type":"user","role":"owner"})").status, 201);

  Reply asked = request("POST", askFor(item_), R"({"role":"viewer"})", viewer());
  EXPECT_EQ(asked.status, 201) << asked.raw;
  EXPECT_EQ(asked.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(bodyOf(asked.raw), "");
  // There is one request so far, so the query yields the token alone.
  const std::string token = sql("SELECT token FROM permission_requests");
  ASSERT_EQ(token.size(), 10u) << token;
  // The requester can read the request back by its token, still unapproved.
  Reply byToken = request("GET", askFor(item_) + "?token=" + token, "", viewer());
  ASSERT_EQ(byToken.status, 200) << byToken.raw;
  EXPECT_EQ(byToken.body["approved"], false);
  EXPECT_EQ(byToken.body["requester_guid"], pub_->viewerGuid);
  EXPECT_TRUE(byToken.body["id"].is_string());

  const std::string share = R"({"principal_guid":")" + pub_->viewerGuid +
                            R"(","principal_type":"user","role":"viewer","send_email":true})";
  Reply shared = request("POST", access(item_), share);
  EXPECT_EQ(shared.status, 201) << shared.raw;
  // The same share again answers 200, not 201, as the row already exists.
  EXPECT_EQ(request("POST", access(item_), share).status, 200);
  // Asking for the editor role for vic, who holds a viewer row by now, is refused with its own
  // code.
  Reply editor = request("POST", access(item_), R"({"principal_guid":")" + pub_->viewerGuid +
                                                    R"(","principal_type":"user","role":"editor"})");
  EXPECT_EQ(editor.status, 400);
  EXPECT_EQ(code(editor), 112);

  // Three mails, though the table below describes only the first two; the one other call that asks
  // for a mail is the repeated share.
  std::vector<Mail> got = mails(3);
  ASSERT_EQ(got.size(), 3u) << server_->Output();
  const std::string page = "https://halyard.example.com/halyard/#/apps/" + item_;
  struct Case {
    std::string name;
    std::vector<std::string> envelope;
    std::string subject, to, replyTo, text, link;
  } cases[] = {
      // Server.EmailTo is the "To" of a mail to several, so it gets a copy.
      {"request", {"undisclosed@example.com", "boss@example.com", "pam@example.com", "ops@example.com"},
       "[Orvane Halyard] Request for viewing access - Sales", "undisclosed@example.com", "\"vic\" <vic@example.com>",
       "vic has requested viewing access to Sales.\n\nPlease visit the following link to manage access:\n" + page +
           "/access?permission_request=" + token + "\n\n",
       page + "/access?permission_request=" + token},
      {"share", {"vic@example.com"}, "[Orvane Halyard] Shared with you - Sales", "\"vic\" <vic@example.com>",
       "\"boss\" <boss@example.com>",
       "boss has shared Sales with you.\n\nPlease visit the following link to view the content:\n" + page + "\n\n",
       page},
  };
  // The recording appends mails as they arrive, so the position in the table is the position in
  // the file.
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Not const, because operator[] on the header map inserts an empty value for a name that is
    // not there; such a header then fails the comparison.
    Mail& m = got[i];
    EXPECT_EQ(m.envelope, c.envelope);
    EXPECT_EQ(m.headers["Subject"], c.subject);
    EXPECT_EQ(m.headers["From"], "\"Orvane Halyard\" <halyard@example.com>");
    EXPECT_EQ(m.headers["To"], c.to);
    // The envelope holds recipients that no header may reveal, so a Bcc line must not appear.
    EXPECT_EQ(m.headers.count("Bcc"), 0u);
    EXPECT_EQ(m.headers["Reply-To"], c.replyTo);
    EXPECT_EQ(m.body.ContentType, "multipart/related") << m.body.ContentType;
    // Mail text uses CRLF line ends; they are turned into plain newlines to match the table.
    EXPECT_EQ(std::regex_replace(m.text, std::regex("\r\n"), "\n"), c.text);
    EXPECT_NE(m.html.find(c.link), std::string::npos) << m.html;
    EXPECT_EQ(m.contentIds, (std::vector<std::string>{"<logo.png>", "<qmark.png>"}));
  }
}

TEST_P(Sharing, RequestsNeedMailAndSettleRacesOnOneRow) {
  // Starts with no mail provider, the condition the first half tests; the races in the second half
  // need no mail.
  start("", false);
  Reply noMail = request("POST", askFor(item_), R"({"role":"viewer"})", viewer());
  EXPECT_EQ(noMail.status, 400) << noMail.raw;
  EXPECT_EQ(code(noMail), 89);
  // The refusal comes without a stored row, so no request is left that nobody was told of.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM permission_requests"), "0");
  EXPECT_EQ(code(request("GET", askFor(item_), "", viewer())), 4);

  // Two adds of one principal both answer; two share creates leave one link.
  const std::string add = R"({"principal_guid":")" + pamGuid_ + R"(","principal_type":"user","role":"viewer"})";
  std::vector<Reply> adds = together({[&] { return request("POST", access(item_), add); },
                                      [&] { return request("POST", access(item_), add); }});
  // Which of the two wins is open, so the statuses are compared as a multiset: one created the
  // row, the other found it.
  std::multiset<int> addStatuses{adds[0].status, adds[1].status};
  EXPECT_EQ(addStatuses, (std::multiset<int>{200, 201})) << adds[0].raw << adds[1].raw;
  // The unique row also shows that an item's creator has no row in this table.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM permissions"), "1");
  const std::string shareLink = "/__api__/v1/content/" + item_ + "/share";
  std::vector<Reply> creates = together({[&] { return request("POST", shareLink); },
                                         [&] { return request("POST", shareLink); },
                                         [&] { return request("POST", shareLink); }});
  std::multiset<int> createStatuses;
  for (const Reply& r : creates) createStatuses.insert(r.status);
  // One call creates the link; the two others find it there and answer 204.
  EXPECT_EQ(createStatuses, (std::multiset<int>{201, 204, 204}));
  // Removed links keep their rows with a time set, so only those without one are live.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM shares WHERE removed_time IS NULL"), "1");
  EXPECT_TRUE(alive()) << server_->Output();
}

TEST_P(Sharing, TwoFirstRequestsAtOnceStoreOne) {
  start();
  std::vector<Reply> asked = together({[&] { return request("POST", askFor(item_), R"({"role":"viewer"})", viewer()); },
                                       [&] { return request("POST", askFor(item_), R"({"role":"viewer"})", viewer()); }});
  // Both callers are told 201, unlike the race of two grants, so only the row count shows that one
  // request was stored.
  EXPECT_EQ(asked[0].status, 201) << asked[0].raw;
  EXPECT_EQ(asked[1].status, 201) << asked[1].raw;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM permission_requests"), "1");
  // Each of the two requests still sends its mail.
  EXPECT_EQ(mails(2).size(), 2u);
}

TEST_P(Sharing, HostileInputsAreRefusedOrCarriedSafely) {
  start();
  // A title with a line break never reaches a subject: the item is refused.
  auto hostile = send("POST", "/__api__/v1/content", R"({"name":"hostile","title":"Quarter\r\nBcc: evil@example.com"})");
  EXPECT_EQ(hostile.first, 400) << hostile.second.dump();
  // The escapes in the body are JSON ones, so the server decodes a real line break and refuses the
  // title itself.
  EXPECT_EQ(hostile.second["code"], 122);
  // A second item, whose permission row is later addressed through the first item's path.
  auto other = send("POST", "/__api__/v1/content", R"({"name":"other"})");
  ASSERT_EQ(other.first, 200) << other.second.dump();
  const std::string item = other.second["guid"].get<std::string>();
  // A first name with one goes into Reply-To only in its encoded form.
  Reply renamed = request("PUT", "/__api__/v1/users/" + pub_->viewerGuid,
                          R"({"first_name":"Vic\r\nBcc: evil@example.com","last_name":"Tim"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  ASSERT_EQ(request("POST", askFor(item_), R"({"role":"viewer"})", viewer()).status, 201);
  std::vector<Mail> got = mails(1);
  ASSERT_EQ(got.size(), 1u) << server_->Output();
  // With one recipient, the address in Server.EmailTo gets no copy, unlike in the mail to several.
  EXPECT_EQ(got[0].envelope, (std::vector<std::string>{"boss@example.com"}));
  EXPECT_EQ(got[0].headers["Subject"], "[Orvane Halyard] Request for viewing access - Sales");
  EXPECT_EQ(got[0].headers.count("Bcc"), 0u);
  // "=?" opens an encoded word, so the line break travels encoded inside the name and cannot start
  // a new header. The address after it stays readable.
  EXPECT_TRUE(got[0].headers["Reply-To"].starts_with("=?")) << got[0].headers["Reply-To"];
  EXPECT_TRUE(got[0].headers["Reply-To"].ends_with(" <vic@example.com>")) << got[0].headers["Reply-To"];

  // A real row, but of the other item; its ID is used below under item_.
  const std::string foreign = request("POST", access(item), R"({"principal_guid":")" + pamGuid_ +
                                                                R"(","principal_type":"user","role":"viewer"})")
                                  .body["id"]
                                  .get<std::string>();
  // An empty auth means the administrator, so the 404 replies are not a matter of lacking rights:
  // the row is simply not one of that item.
  struct Case {
    std::string name, method, path, body, auth;
    int status, code;
  } cases[] = {
      {"an unknown body key", "POST", askFor(item_), R"({"role":"viewer","note":"x"})", viewer(), 400, 121},
      {"User as principal type", "POST", access(item_),
       R"({"principal_guid":")" + pamGuid_ + R"(","principal_type":"User","role":"viewer"})", "", 400, 152},
      {"a row of another item", "GET", access(item_) + "/" + foreign, "", "", 404, 4},
      {"a row of another item changed", "PUT", access(item_) + "/" + foreign,
       R"({"principal_guid":")" + pamGuid_ + R"(","principal_type":"user","role":"viewer"})", "", 404, 4},
      {"a row of another item removed", "DELETE", access(item_) + "/" + foreign, "", "", 404, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = request(c.method, c.path, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(code(r), c.code) << r.raw;
  }
  // The one row left is the other item's. Changing and removing it through the wrong path had no
  // effect, and the refused grant with "User" added none.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM permissions"), "1");
}

TEST_P(Sharing, EnvironmentGrantsAndBookmarks) {
  start();
  auto env = send("POST", "/__api__/v1/environments",
                  R"({"title":"Base","cluster_name":"Kubernetes","name":"ghcr.io/team/base:1"})");
  ASSERT_EQ(env.first, 200) << env.second.dump();
  const std::string grants = "/__api__/v1/environments/" + env.second["guid"].get<std::string>() + "/permissions";
  const std::string grant = R"({"user_guid":")" + pamGuid_ + R"("})";
  // The first grant answers 200 with the stored row. Repeating it is a conflict, whereas repeating
  // a grant on content answers 200.
  Reply granted = request("POST", grants, grant);
  EXPECT_EQ(granted.status, 200) << granted.raw;
  EXPECT_TRUE(granted.body["id"].is_string());
  EXPECT_EQ(granted.body["user_guid"], pamGuid_);
  Reply again = request("POST", grants, grant);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(code(again), 247);
  // Holding the grant does not let pam list the grants; a publisher gets 403.
  Reply publisher = request("GET", grants, "", pam());
  EXPECT_EQ(publisher.status, 403);
  EXPECT_EQ(code(publisher), 22);

  const std::string bookmark = "/__api__/v1/content/" + item_ + "/bookmark";
  EXPECT_EQ(request("POST", bookmark).status, 201);
  Reply read = request("GET", bookmark);
  EXPECT_EQ(read.status, 200) << read.raw;
  EXPECT_TRUE(read.body.contains("created_time")) << read.raw;
  // Removal is not idempotent: the first call answers 204, and the next finds no bookmark and gets
  // 404.
  EXPECT_EQ(request("DELETE", bookmark).status, 204);
  Reply gone = request("DELETE", bookmark);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(code(gone), 17);
}

TEST_P(Sharing, ShareLinksAndVanityPathsReachTheItem) {
  start();
  const fs::path site = root_ / "site";
  fs::create_directories(site);
  // Static content, so the deployment renders nothing and needs neither R nor pandoc.
  std::ofstream(site / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
  std::ofstream(site / "index.html") << "<p>quarterly numbers</p>";
  ASSERT_EQ(run("tar czf " + (root_ / "site.tar.gz").string() + " -C " + site.string() + " manifest.json index.html"), 0);
  // Open to all, because the share link and the vanity path are fetched below without cookies or a
  // key.
  Publishing::Deployed d = pub_->Deploy(R"({"name":"quarter","access_type":"all"})", (root_ / "site.tar.gz").string());
  ASSERT_NE(d.last.find("\"finished\":true"), std::string::npos) << d.output;

  const std::string shareLink = "/__api__/v1/content/" + d.guid + "/share";
  Reply made = request("POST", shareLink);
  ASSERT_EQ(made.status, 201) << made.raw;
  // The token has to be taken from this reply, as a second create answers 204 and makes no new
  // link.
  const std::string token = made.body["token"].get<std::string>();
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(request("POST", shareLink).status, 204);
  const std::string link = "curl -s -i '" + pub_->base + "/share/" + token + "/'";
  const std::string open = capture(link);
  EXPECT_NE(open.find("quarterly numbers"), std::string::npos) << open;
  EXPECT_EQ(request("DELETE", shareLink).status, 200);
  const std::string removed = capture(link);
  EXPECT_TRUE(removed.starts_with("HTTP/1.1 404 ")) << removed;
  // The blank line before the message pins it to the very start of the body.
  EXPECT_NE(removed.find("\r\n\r\nShare URL has been removed"), std::string::npos) << removed;
  EXPECT_EQ(removed.find("quarterly numbers"), std::string::npos) << removed;
  const std::string audits = sql("SELECT event_desc FROM audit_logs WHERE action LIKE '%share_link'");
  // The audit entry masks the token down to its end: of 16 characters, substr(12) leaves the last
  // four. The next check makes sure that the full token is nowhere in the log.
  EXPECT_NE(audits.find("***********" + token.substr(12)), std::string::npos) << audits;
  EXPECT_EQ(audits.find(token), std::string::npos) << audits;

  const std::string vanity = "/__api__/v1/content/" + d.guid + "/vanity";
  Reply set = request("PUT", vanity, R"({"path":"sales/q1"})");
  ASSERT_EQ(set.status, 200) << set.raw;
  // The path is stored in a normal form: "sales/q1" gains a slash at both ends.
  EXPECT_EQ(set.body["path"], "/sales/q1/");
  const std::string served = capture("curl -s -i '" + pub_->base + "/sales/q1/'");
  EXPECT_NE(served.find("quarterly numbers"), std::string::npos) << served;
  // 64 KiB of a permitted character, so only the length can be at fault. The body goes to curl in
  // a file, which keeps it off the command line.
  std::string wide(64 * 1024, 'a');
  // Each path breaks one rule and all share code 52, so the message is what tells the rules apart.
  // "/Users/x" shows that the reserved prefix is matched without regard to case, and "../x" is
  // caught by the character rule.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/Users/x", "Vanity URL may not begin with '/users/'."},
      {"/a/__b/", "Vanity URL may not contain '/__'."},
      {"/a.b/", "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"/", "Vanity URL may not be '/'."},
      {"../x", "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {wide, "Vanity path is not permitted."},
  };
  for (const Case& c : cases) {
    // Path and reply are cut short so that a failure on the long path stays readable.
    SCOPED_TRACE(c.path.substr(0, 20));
    Reply r = request("PUT", vanity, json{{"path", c.path}}.dump());
    EXPECT_EQ(r.status, 400) << r.raw.substr(0, 300);
    EXPECT_EQ(code(r), 52);
    EXPECT_EQ(r.body["error"], c.message);
  }
  // Publishers manage any item's path while the setting is on.
  EXPECT_EQ(request("DELETE", vanity, "", pam()).status, 204);
  EXPECT_TRUE(alive()) << server_->Output();
}

// The counterpart to the end of the test before: with the setting off, pam gets 403, while the
// administrator can still set the same path.
TEST_P(Sharing, WithoutTheSettingPublishersLeaveVanityPathsAlone) {
  start("[Authorization]\nPublishersCanManageVanities = false\n");
  Reply refused = request("PUT", "/__api__/v1/content/" + item_ + "/vanity", R"({"path":"/sales/"})", pam());
  EXPECT_EQ(refused.status, 403) << refused.raw;
  EXPECT_EQ(code(refused), 22);
  EXPECT_EQ(request("PUT", "/__api__/v1/content/" + item_ + "/vanity", R"({"path":"/sales/"})").status, 200);
}

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "Postgres";
}

// Runs every Sharing test on both backends, so behaviour that differs between the two databases,
// above all in the races, fails under a name that says which one.
INSTANTIATE_TEST_SUITE_P(Backends, Sharing, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
