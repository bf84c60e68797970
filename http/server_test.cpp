#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/internal/address_slots.h"
#include "util/blocking.h"
#include "util/dial.h"
#include "util/fd_closer.h"
#include "util/testing/fs.h"
#include "util/testing/raw_client.h"
#include "util/testing/shell.h"

namespace halyard::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Client = util::testing::RawClient;

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = NewRuntime(2, 8); }
  static void TearDownTestSuite() { runtime_.reset(); }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    }
  }

  void start(Handler h, Limits limits = {}) {
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    auto s = Serve(runtime_, std::move(*l), std::move(h), nullptr, limits);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
  }
  std::string address() const { return server_->Address(); }

  static inline std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Server> server_;
};

std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// The request body as the handler reads it; a failure is appended as
// "<message>", with "!" when it is io::ErrBadInput.
std::string readBody(Request& r) {
  std::string body;
  char buf[3];
  for (;;) {
    io::IOResult res = r.Body().Read(buf);
    body.append(buf, res.n);
    if (!res) {
      if (!errors::Is(*res.err, io::ErrEOF)) {
        body += "<" + res.err->Message() + (errors::Is(*res.err, io::ErrBadInput) ? "!" : "") + ">";
      }
      return body;
    }
  }
}

// The head lists its fields by name, the date the server adds among them
// in its place, and a date the handler set is the one sent; a length the
// handler set gives way to the body's own.
// A connection to addr from the loopback address source.
int dialFrom(const char* source, const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

TEST_F(ServerTest, OneAddressHoldsAtMostItsCapWhileOthersAreServed) {
  Limits limits;
  limits.maxConnectionsPerAddress = 3;
  start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, limits);
  const std::string ask = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(dialFrom("127.0.0.2", address())));
    held.back()->Send(ask);
    EXPECT_THAT(held.back()->ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << i;
  }
  Client over(dialFrom("127.0.0.2", address()));
  EXPECT_TRUE(over.ClosedWithin(2s));
  EXPECT_EQ(over.Take(), "");
  Client other(dialFrom("127.0.0.3", address()));
  other.Send(ask);
  EXPECT_THAT(other.ReadResponse(), StartsWith("HTTP/1.1 200 OK"));
  // A connection that ends gives its place back.
  held.front()->Close();
  bool served = false;
  for (int i = 0; i < 40 && !served; ++i) {
    Client again(dialFrom("127.0.0.2", address()));
    again.Send(ask);
    served = again.ReadResponse(500ms).starts_with("HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(served);
}

// In the listener's reserve the largest source pays for a newcomer: its
// silent connections (heads that never came) close in a batch, its own new
// ones are refused, and the newcomer is answered.
TEST_F(ServerTest, InTheReserveANewSourceIsServedAtTheLargestSourcesExpense) {
  Limits limits;
  limits.maxConnectionsPerAddress = 40;
  limits.maxConnections = 40;
  limits.headGrace = 0ms;
  start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, limits);
  const std::string ask = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<Client>> large, small;
  for (int i = 0; i < 36; ++i) large.push_back(std::make_unique<Client>(dialFrom("127.0.0.2", address())));
  for (int i = 0; i < 4; ++i) {
    small.push_back(std::make_unique<Client>(dialFrom("127.0.0.3", address())));
    small.back()->Send(ask);
    EXPECT_THAT(small.back()->ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << i;
  }
  Client refused(dialFrom("127.0.0.2", address()));
  EXPECT_TRUE(refused.ClosedWithin(2s)) << "the largest source takes nothing from the reserve";
  const auto began = std::chrono::steady_clock::now();
  Client newcomer(dialFrom("127.0.0.4", address()));
  newcomer.Send(ask);
  EXPECT_THAT(newcomer.ReadResponse(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  int closed = 0;
  for (auto& c : large) closed += c->ClosedWithin(closed == 0 ? 2000ms : 50ms) ? 1 : 0;
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 16) << "a batch, not the whole source";
  for (auto& c : small) {
    c->Send(ask);
    EXPECT_THAT(c->ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << "below the average share, kept";
  }
}

// Stalled heads pay for a newcomer before anything kept does: the largest
// source's kept connections stay, and so does a request under way; the
// heads close in a batch, oldest first.
TEST_F(ServerTest, InTheReserveStalledHeadsCloseBeforeKeptConnections) {
  Limits limits;
  limits.maxConnectionsPerAddress = 40;
  limits.maxConnections = 40;
  limits.headGrace = 100ms;
  std::atomic<bool> release = false;
  start(
      [&](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/slow") {
          while (!release) std::this_thread::sleep_for(5ms);
        }
        (void)w.Write("ok");
      },
      limits);
  const std::string ask = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<Client>> kept, stalled, late;
  for (int i = 0; i < 20; ++i) {
    kept.push_back(std::make_unique<Client>(dialFrom("127.0.0.2", address())));
    kept.back()->Send(ask);
    EXPECT_THAT(kept.back()->ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << i;
  }
  Client underWay(dialFrom("127.0.0.3", address()));
  underWay.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<Client>(dialFrom(i % 2 ? "127.0.0.4" : "127.0.0.5", address())));
    stalled.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n");
  }
  std::this_thread::sleep_for(limits.headGrace + 50ms);
  // Begun after the others: still within their time when the newcomer comes.
  for (int i = 0; i < 3; ++i) {
    late.push_back(std::make_unique<Client>(dialFrom("127.0.0.6", address())));
    late.back()->Send("GET / HTTP/1.1\r\n");
  }
  const auto began = std::chrono::steady_clock::now();
  Client newcomer(dialFrom("127.0.0.7", address()));
  newcomer.Send(ask);
  EXPECT_THAT(newcomer.ReadResponse(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  int closed = 0;
  for (auto& c : stalled) closed += c->ClosedWithin(closed == 0 ? 2000ms : 50ms) ? 1 : 0;
  EXPECT_GE(closed, 1);
  for (auto& c : late) EXPECT_FALSE(c->ClosedWithin(50ms)) << "a head within its time stays";
  for (auto& c : kept) {
    c->Send(ask);
    EXPECT_THAT(c->ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << "the kept connections stay";
  }
  release = true;
  EXPECT_THAT(underWay.ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << "a request under way is never cut";
}

// Bodies that fall behind the minimum rate pay for a newcomer as stalled
// heads do, before anything kept: the kept connections stay, and so do a
// body that keeps its rate and bodies still within their first credit.
TEST_F(ServerTest, InTheReserveSlowBodiesCloseBeforeKeptConnections) {
  Limits limits;
  limits.maxConnectionsPerAddress = 40;
  limits.maxConnections = 40;
  limits.headGrace = 100ms;
  start(
      [](ResponseWriter& w, Request& r) {
        const std::string body = readBody(r);
        (void)w.Write("ok " + std::to_string(body.size()));
      },
      limits);
  const std::string ask = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  constexpr size_t kLength = 100000;
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\nx";
  std::vector<std::unique_ptr<Client>> kept, slow, late;
  for (int i = 0; i < 20; ++i) {
    kept.push_back(std::make_unique<Client>(dialFrom("127.0.0.2", address())));
    kept.back()->Send(ask);
    EXPECT_THAT(kept.back()->ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << i;
  }
  // 100 bytes every 20 ms: five times the minimum rate.
  const int steadyFd = dialFrom("127.0.0.3", address());
  Client steady(steadyFd);
  steady.Send(post);
  std::atomic<bool> stop = false;
  std::atomic<size_t> sent = 1;
  std::thread steadying([&] {
    const std::string piece(100, 'y');
    while (!stop) {
      std::this_thread::sleep_for(20ms);
      if (::send(steadyFd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) sent += piece.size();
    }
  });
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<Client>(dialFrom(i % 2 ? "127.0.0.4" : "127.0.0.5", address())));
    slow.back()->Send(post);
  }
  std::this_thread::sleep_for(limits.headGrace + 100ms);
  // Begun after the others: still within their first credit.
  for (int i = 0; i < 3; ++i) {
    late.push_back(std::make_unique<Client>(dialFrom("127.0.0.6", address())));
    late.back()->Send(post);
  }
  std::this_thread::sleep_for(10ms);
  const auto began = std::chrono::steady_clock::now();
  Client newcomer(dialFrom("127.0.0.7", address()));
  newcomer.Send(ask);
  EXPECT_THAT(newcomer.ReadResponse(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  int closed = 0;
  for (auto& c : slow) closed += c->ClosedWithin(closed == 0 ? 2000ms : 50ms) ? 1 : 0;
  EXPECT_GE(closed, 1);
  for (auto& c : late) EXPECT_FALSE(c->ClosedWithin(50ms)) << "a body within its first credit stays";
  for (auto& c : kept) {
    c->Send(ask);
    EXPECT_THAT(c->ReadResponse(), StartsWith("HTTP/1.1 200 OK")) << "the kept connections stay";
  }
  stop = true;
  steadying.join();
  steady.Send(std::string(kLength - sent, 'z'));
  EXPECT_THAT(steady.ReadUntil("ok " + std::to_string(kLength)), StartsWith("HTTP/1.1 200 OK"))
      << "a body that keeps its rate is never cut";
}

// Sources as the cap counts them: an IPv6 /56 is one, an IPv4 address its
// mapped form.
TEST(AddressSlots, AnIPv6SourceIsItsSlash56) {
  using internal::AddressSlots;
  const auto key = [](const char* a) { return AddressSlots::KeyOf(boost::asio::ip::make_address(a)); };
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:200::1", "2001:db8:1:2ff:ffff::1", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", true},
      {"2001:db8:1:100::1", "2001:db8:1:200::1", false},
      {"2001:db8:1::1", "2001:db8:2::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(key(c.a) == key(c.b), c.same);
  }
  auto slots = std::make_shared<AddressSlots>(2);
  std::vector<internal::AddressSlot> held;
  for (const char* a : {"2001:db8::1", "2001:db8:0:ff::2"}) {
    auto t = slots->Take(boost::asio::ip::make_address(a));
    ASSERT_TRUE(t.slot) << a;
    held.push_back(std::move(*t.slot));
  }
  const auto third = slots->Take(boost::asio::ip::make_address("2001:db8:0:1::3"));
  EXPECT_FALSE(third.slot);
  EXPECT_TRUE(third.firstRefusal);
  EXPECT_TRUE(slots->Take(boost::asio::ip::make_address("2001:db8:0:100::1")).slot);
}

// A shared source (a front proxy) is held to neither the cap nor its share
// of the reserve, only to the reserve's end; a refusal there makes room.
TEST(AddressSlots, ASharedSourceIsRefusedOnlyWithTheReserveFull) {
  using internal::AddressSlots;
  const auto proxy = boost::asio::ip::make_address("10.0.0.5");
  auto slots = std::make_shared<AddressSlots>(2, 8);  // the reserve from 8, full at 10
  std::vector<internal::AddressSlot> held;
  for (int i = 0; i < 10; ++i) {
    auto t = slots->Take(proxy, true);
    ASSERT_TRUE(t.slot) << i;
    EXPECT_EQ(t.evict.has_value(), i >= 8) << "room is made once in the reserve: " << i;
    held.push_back(std::move(*t.slot));
  }
  EXPECT_FALSE(slots->Take(boost::asio::ip::make_address("10.0.0.5")).slot) << "not shared: capped";
  const auto full = slots->Take(proxy, true);
  EXPECT_FALSE(full.slot);
  EXPECT_TRUE(full.reserveRefusal);
  EXPECT_TRUE(full.evict) << "a refusal with the reserve full makes room";
  held.pop_back();
  EXPECT_TRUE(slots->Take(proxy, true).slot);
}

// While the connections chosen to make room have not closed yet, sources
// let in past the reserve's end climb no further than their share of it:
// one source that filled its cap early, three that took turns below it,
// and nothing given back (the I/O threads that would close them starved).
// A new source still gets in past the end, and nobody a reserve beyond it.
TEST(AddressSlots, PastTheFullReserveSourcesStopAtTheirShareWhileRoomIsMade) {
  using internal::AddressSlots;
  auto slots = std::make_shared<AddressSlots>(128, 256);  // the reserve from 256, full at 320
  std::vector<internal::AddressSlot> held;
  const auto take = [&](const std::string& a) {
    auto t = slots->Take(boost::asio::ip::make_address(a));
    if (t.slot) {
      held.push_back(std::move(*t.slot));
    } else if (t.fullBelowShare) {
      // As the accept loop does once a batch is closing for it.
      held.push_back(slots->TakePastFull(boost::asio::ip::make_address(a)));
    } else {
      return false;
    }
    return true;
  };
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(take("10.0.0.1"));
  for (int round = 0; round < 400; ++round) {
    for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) take(a);
  }
  EXPECT_LE(held.size(), 128u + 3 * 81) << "the three stop at a quarter of 320 each";
  EXPECT_TRUE(take("10.0.0.9")) << "a new source gets in past the end";
  for (int i = 10; i < 200; ++i) take("10.0.1." + std::to_string(i));
  EXPECT_LE(held.size(), 384u) << "past the end by at most the reserve's size";
}

// What the reserve closes: old unfinished heads and bodies behind their
// rate, longest past their time first; only without any unfinished head or
// waiting body, idle connections of the largest source; never a head or a
// body within its time nor one whose request or answer is under way.
TEST(AddressSlots, TheReserveClosesOldUnfinishedHeadsAndSlowBodiesBeforeKeptConnections) {
  using internal::ReserveView;
  constexpr int64_t kBefore = 1000;  // heads begun by then may go
  constexpr int64_t kNow = 2000;     // bodies due by then may go
  const ReserveView busy{0, false, true};      // its request or answer under way
  const ReserveView kept{0, true, true};       // between requests, of the largest
  const ReserveView keptOther{0, true, false};  // between requests, of another source
  const ReserveView fresh{kBefore + 1, false, false};
  const auto head = [](int64_t since, bool idle = false) { return ReserveView{since, idle, false}; };
  const auto body = [](int64_t due) { return ReserveView{0, false, true, due}; };
  const struct {
    std::string name;
    std::vector<ReserveView> conns;
    size_t batch;
    std::vector<size_t> want;
  } cases[] = {
      {"heads before kept connections, oldest first", {kept, head(900), busy, head(300), head(600), kept}, 2, {3, 4}},
      {"a silent first head counts from the accept", {kept, head(500, true), keptOther}, 4, {1}},
      {"a head begun at the bound", {head(kBefore)}, 4, {0}},
      {"without any head, idle ones of the largest", {kept, busy, keptOther, kept, kept}, 2, {0, 3}},
      {"a head within its time keeps every kept connection", {fresh, kept, busy, kept}, 4, {}},
      {"nor is a silent one closed within its time", {ReserveView{kBefore + 5, true, true}, kept}, 4, {}},
      {"nothing under way is ever closed", {busy, busy}, 16, {}},
      {"a body behind its rate before kept connections", {kept, body(kNow - 1), kept, busy}, 4, {1}},
      {"a body due at the bound", {body(kNow)}, 4, {0}},
      {"a body within its time keeps every kept connection", {kept, body(kNow + 1), keptOther, kept}, 4, {}},
      {"heads and bodies by how long past their time",
       {body(kNow - 50), head(kBefore - 100), body(kNow - 300), kept, head(kBefore - 10)},
       3,
       {2, 1, 0}},
      {"a young body keeps kept connections beside old heads' turn",
       {head(kBefore - 1), body(kNow + 500), kept},
       4,
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::ReserveVictims(c.conns, kBefore, kNow, c.batch), c.want);
  }
}

TEST_F(ServerTest, TheHeadListsItsFieldsByNameWithTheDateInItsPlace) {
  start([](ResponseWriter& w, Request& r) {
    auto query = util::ParseQuery(r.URL.RawQuery);
    if (query) {
      for (const auto& [name, values] : *query) w.Header().Set(name, values.front());
    }
    (void)w.Write("x");
  });
  const struct {
    const char* query;
    std::vector<std::string> names;
    const char* date;  // empty: the server's own
  } cases[] = {
      {"", {"Content-Length", "Content-Type", "Date"}, ""},
      {"Accept-Ranges=bytes&X-Late=1", {"Accept-Ranges", "Content-Length", "Content-Type", "Date", "X-Late"}, ""},
      {"Cache-Control=no-cache", {"Cache-Control", "Content-Length", "Content-Type", "Date"}, ""},
      {"Date=Tue, 05 Mar 2024 14:07:09 GMT&Vary=Accept",
       {"Content-Length", "Content-Type", "Date", "Vary"},
       "Tue, 05 Mar 2024 14:07:09 GMT"},
      {"Content-Length=99&Age=5", {"Age", "Content-Length", "Content-Type", "Date"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Client client(address());
    std::string query = c.query;
    for (char& ch : query) {
      if (ch == ' ') ch = '+';
    }
    client.Send("GET /?" + query + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string answer = client.ReadResponse();
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    std::vector<std::string> names;
    std::string date;
    size_t at = answer.find("\r\n") + 2;
    while (at < end + 2) {
      const size_t next = answer.find("\r\n", at);
      const std::string line = answer.substr(at, next - at);
      const size_t colon = line.find(": ");
      names.push_back(line.substr(0, colon));
      if (names.back() == "Date") date = line.substr(colon + 2);
      at = next + 2;
    }
    names.erase(std::remove(names.begin(), names.end(), "Connection"), names.end());
    EXPECT_EQ(names, c.names);
    EXPECT_THAT(answer.substr(0, end + 2), HasSubstr("\r\nContent-Length: 1\r\n"));
    if (*c.date != '\0') {
      EXPECT_EQ(date, c.date);
    } else {
      EXPECT_THAT(date, ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT"));
    }
  }
}

TEST_F(ServerTest, BufferedBodiesGetTheirLengthAndASniffedTypeAndTheConnectionIsKept) {
  start([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Path", r.URL.Path);
    // A field that would split the head is never sent: CR or LF in its
    // value, or those, a colon or a space in its name.
    w.Header().Set("X-Bad", "a\r\nInjected: 1");
    w.Header().Set("X-Bad-Too", "a\nInjected: 2");
    w.Header().Set("Injected: 3\r\nX-Name", "v");
    w.Header().Set("Injected 4", "v");
    (void)w.Write("hello ");
    (void)w.Write(r.Method);
  });
  Client c(address());
  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = c.ReadUntil("hello GET");
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nContent-Length: 9\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nX-Path: /a b\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nDate: "));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("Injected")));
  EXPECT_EQ(bodyOf(first), "hello GET");
  c.Take();
  // The same connection serves the next request.
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(bodyOf(c.ReadUntil("hello POST")), "hello POST");
}

// The fields that would split the head are found at every place of names
// and values of every length around the checks' eight- and sixteen-byte
// steps, and only those: bytes next to CR and LF in value, or with one of
// their bits, pass.
TEST_F(ServerTest, FieldsThatWouldSplitTheHeadAreDroppedAtAnyPlaceAndLength) {
  start([](ResponseWriter& w, Request&) {
    for (size_t n = 1; n <= 40; n++) {
      for (size_t at = 0; at < n; at++) {
        std::string value(n, 'v');
        value[at] = at % 2 == 0 ? '\r' : '\n';
        w.Header().Set("X-Bad-" + std::to_string(n) + "-" + std::to_string(at), value);
        std::string name(n, 'n');
        name[at] = "\r\n: "[at % 4];
        w.Header().Set(name, "dropped");
      }
    }
    // Past two copy blocks too: each good entry arrives byte for byte.
    for (size_t n = 1; n <= 40; n++) {
      std::string good(n, '\x0b');
      for (size_t i = 0; i < n; i++) good[i] = "\x0c\x0e\x8d\x8a\t\x2e\x3b"[i % 7];
      w.Header().Set("X-Good-" + std::to_string(n), good);
    }
    (void)w.Write("done");
  });
  Client c(address());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string got = c.ReadUntil("done");
  EXPECT_THAT(got, ::testing::Not(HasSubstr("X-Bad-")));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("dropped")));
  for (size_t n = 1; n <= 40; n++) {
    std::string good(n, '\x0b');
    for (size_t i = 0; i < n; i++) good[i] = "\x0c\x0e\x8d\x8a\t\x2e\x3b"[i % 7];
    EXPECT_THAT(got, HasSubstr("\r\nX-Good-" + std::to_string(n) + ": " + good + "\r\n")) << n;
  }
}

// A handler that may start on the I/O thread runs there inside a
// NonBlockingScope; a requeue or a flush there drops that run, and the
// handler runs again on the pool, once, from the request as it came. An
// upload never starts there.
TEST_F(ServerTest, AHandlerStartedOnTheIOThreadHopsToThePoolOnceFromTheRequestAsItCame) {
  Limits limits;
  limits.startOnIOThread = true;
  limits.maxBufferedBody = 4;
  start(
      [](ResponseWriter& w, Request& r) {
        auto runs = r.Resume ? std::static_pointer_cast<std::string>(r.Resume) : std::make_shared<std::string>();
        r.Resume = runs;
        const bool here = util::InNonBlockingScope();
        *runs += here ? "io " : "pool ";
        const std::string path = r.URL.Path;
        const std::string seen = path + " [" + r.Header.Get("X-Seen") + "] " + readBody(r);
        if (here && path != "/memory") {
          r.URL.Path = "/changed";
          r.Header.Set("X-Seen", "changed");
          w.Header().Set("X-Dropped", "1");
          (void)w.Write("dropped");
          if (path == "/flush") {
            w.Flush();
          } else {
            w.Requeue()(Clock::time_point());
          }
          return;
        }
        if (path == "/flush") w.Flush();
        (void)w.Write(*runs + "| " + seen);
      },
      limits);
  struct Case {
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET /memory HTTP/1.1\r\nHost: h\r\n\r\n", "io | /memory [] "},
      {"POST /hop HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "io pool | /hop [] abc"},
      // The head read again after the body holds none of its trailer.
      {"POST /hop HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Seen: trailer\r\n\r\n",
       "io pool | /hop [] abc"},
      {"GET /flush HTTP/1.1\r\nHost: h\r\n\r\n", "io pool | /flush [] "},
      {"POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", "pool | /upload [] 0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(address());
    client.Send(c.request);
    std::string got = client.ReadUntil(c.want);
    EXPECT_THAT(got, HasSubstr(c.want));
    EXPECT_THAT(got, ::testing::Not(HasSubstr("dropped")));
    EXPECT_THAT(got, ::testing::Not(HasSubstr("X-Dropped")));
  }
}

// On one connection a path whose last run on the I/O thread hopped starts
// on the pool; other paths, and a path that only requeued for later, still
// start on the I/O thread. A path that no longer hops is back on the I/O
// thread after the sixteenth request.
TEST_F(ServerTest, APathThatHoppedOnAConnectionStartsOnThePoolThere) {
  Limits limits;
  limits.startOnIOThread = true;
  auto onceHopped = std::make_shared<std::atomic<bool>>(false);
  start(
      [onceHopped](ResponseWriter& w, Request& r) {
        auto runs = r.Resume ? std::static_pointer_cast<std::string>(r.Resume) : std::make_shared<std::string>();
        r.Resume = runs;
        const bool here = util::InNonBlockingScope();
        *runs += here ? "io " : "pool ";
        if (here && r.URL.Path == "/hop") {
          w.Requeue()(Clock::time_point());
          return;
        }
        if (here && r.URL.Path == "/once" && !onceHopped->exchange(true)) {
          w.Requeue()(Clock::time_point());
          return;
        }
        if (here && r.URL.Path == "/later") {
          w.Requeue()(Clock::now() + 20ms);
          return;
        }
        (void)w.Write(*runs + "| " + r.URL.Path + " end");
      },
      limits);
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/hop", "io pool | /hop end"},     {"/hop", "pool | /hop end"},       {"/memory", "io | /memory end"},
      {"/hop", "pool | /hop end"},        {"/later", "io pool | /later end"}, {"/later", "io pool | /later end"},
      {"/once", "io pool | /once end"},
  };
  std::vector<Case> all = cases;
  for (int i = 0; i < 15; i++) all.push_back({"/once", "pool | /once end"});
  all.push_back({"/once", "io | /once end"});
  all.push_back({"/once", "io | /once end"});
  Client client(address());
  for (size_t i = 0; i < all.size(); i++) {
    const Case& c = all[i];
    SCOPED_TRACE(c.path + " #" + std::to_string(i));
    client.Send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(client.ReadResponse(), HasSubstr(c.want));
  }
  // Another connection starts afresh.
  Client other(address());
  other.Send("GET /hop HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(other.ReadResponse(), HasSubstr("io pool | /hop end"));
}

// A request carries the time the server began on it into a later run on the
// pool, where holds on its reply count from it; each request on a
// connection has its own.
TEST_F(ServerTest, ARequestKeepsTheTimeItWasReceivedIntoItsRunOnThePool) {
  Limits limits;
  limits.startOnIOThread = true;
  start(
      [](ResponseWriter& w, Request& r) {
        if (util::InNonBlockingScope()) {
          r.Resume = std::make_shared<Clock::time_point>(r.Received);
          w.Requeue()(Clock::now() + 50ms);
          return;
        }
        const bool same = *std::static_pointer_cast<Clock::time_point>(r.Resume) == r.Received;
        (void)w.Write(std::string(same ? "same " : "moved ") +
                      std::to_string(r.Received.time_since_epoch().count()) + " end");
      },
      limits);
  Client client(address());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The second head comes in two parts: its time is when it is whole, so
    // that a client trickling its head does not shorten a hold.
    if (i == 1) {
      client.Send("GET / HTTP/1.1\r\n");
      std::this_thread::sleep_for(100ms);
    }
    const auto sent = Clock::now();
    client.Send(i == 1 ? "Host: h\r\n\r\n" : "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string body = bodyOf(client.ReadResponse());
    const auto answered = Clock::now();
    ASSERT_THAT(body, StartsWith("same "));
    const Clock::time_point received(Clock::duration(std::stoll(body.substr(5))));
    EXPECT_GE(received, sent);
    EXPECT_LE(received + 50ms, answered);
  }
}

// The parser's fields live in storage the connection reuses: each request
// sees its own head only, also after one too big for that storage.
TEST_F(ServerTest, EachRequestOnAConnectionSeesOnlyItsOwnHead) {
  start([](ResponseWriter& w, Request& r) {
    std::string seen = r.Target + "\n";
    for (const auto& [name, values] : r.Header) {
      for (const auto& v : values) seen += name + "=" + v + "\n";
    }
    (void)w.Write(seen + "end");
  });
  std::string big = "GET /" + std::string(300, 't') + " HTTP/1.1\r\nHost: h\r\n";
  std::string bigWant = "/" + std::string(300, 't') + "\nHost=h\n";
  for (int i = 0; i < 40; i++) {
    std::string value(100, static_cast<char>('a' + i % 26));
    big += "X-Pad-" + std::to_string(100 + i) + ": " + value + "\r\n";
    bigWant += "X-Pad-" + std::to_string(100 + i) + "=" + value + "\n";
  }
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET /first HTTP/1.1\r\nHost: h\r\nX-One: 1\r\n\r\n", "/first\nHost=h\nX-One=1\nend"},
      {big + "\r\n", bigWant + "end"},
      {"GET /s HTTP/1.1\r\nHost: h\r\n\r\n", "/s\nHost=h\nend"},
      {"GET /last HTTP/1.1\r\nX-Two: 2\r\nHost: h2\r\n\r\n", "/last\nHost=h2\nX-Two=2\nend"},
  };
  Client c(address());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 20));
    c.Send(tc.request);
    EXPECT_EQ(bodyOf(c.ReadUntil("\nend")), tc.want);
    c.Take();
  }
}

// A connection's exchanges share their room, never their state: after a
// streamed answer and one with a status, headers and a body read, the next
// answer carries only its own.
TEST_F(ServerTest, EachAnswerOnAConnectionStartsFromNothing) {
  start([](ResponseWriter& w, Request& r) {
    const std::string body = readBody(r);
    if (r.URL.Path == "/stream") {
      w.Header().Set("X-First", "1");
      (void)w.Write("part");
      w.Flush();
      (void)w.Write("more");
      return;
    }
    if (r.URL.Path == "/body") {
      w.Header().Set("X-Second", "2");
      w.WriteHeader(201);
      (void)w.Write(std::string(20000, 'b') + "body=" + body);
      return;
    }
    (void)w.Write("plain [" + body + "]");
  });
  Client c(address());
  c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("0\r\n\r\n"), HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  c.Take();
  c.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_THAT(c.ReadUntil("body=abc"), StartsWith("HTTP/1.1 201 Created\r\n"));
  c.Take();
  c.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string last = c.ReadUntil("]");
  EXPECT_THAT(last, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(last, HasSubstr("\r\nContent-Length: 8\r\n"));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("X-First")));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("X-Second")));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("chunked")));
  EXPECT_EQ(bodyOf(last), "plain []");
}

TEST_F(ServerTest, HeadNoContentAndNotModifiedCarryNoBody) {
  start([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/204") w.WriteHeader(204);
    if (r.URL.Path == "/304") w.WriteHeader(304);
    (void)w.Write("body");
  });
  struct Case {
    std::string request, status;
  } cases[] = {
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /204 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 204 No Content\r\n"},
      {"GET /304 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(address());
    c.Send(tc.request);
    // A second request right behind: its answer must not be read as a body.
    c.Send("GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c.ClosedWithin(3s));
    std::string all = c.Take();
    EXPECT_THAT(all, StartsWith(tc.status));
    size_t second = all.find("HTTP/1.1 200 OK", 5);
    ASSERT_NE(second, std::string::npos) << all;
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4, 5), "HTTP/") << all;
    EXPECT_EQ(bodyOf(all.substr(second)), "body");
  }
}

TEST_F(ServerTest, AFlushedResponseStreamsChunks) {
  std::atomic<bool> secondSent{false};
  start([&](ResponseWriter& w, Request&) {
    (void)w.Write("one");
    w.Flush();
    (void)w.Write("two");
    secondSent = true;
  });
  Client c(address());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("0\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_EQ(bodyOf(got), "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
  EXPECT_TRUE(secondSent);
}

// An HTTP/1.0 client keeps its connection only when it asks and the answer
// says so, and it reads no chunks: a streamed answer goes to it as it is,
// ended by the close.
TEST_F(ServerTest, HTTP10ClientsAreToldOfAKeptConnectionAndGetNoChunks) {
  start([](ResponseWriter& w, Request& r) {
    (void)w.Write("one");
    if (r.URL.Path == "/flush") w.Flush();
    (void)w.Write("two");
  });
  Client kept(address());
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string first = kept.ReadUntil("onetwo");
  EXPECT_THAT(first, HasSubstr("\r\nConnection: keep-alive\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nContent-Length: 6\r\n"));
  kept.Take();
  kept.Send("GET /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(kept.ClosedWithin(3s));
  std::string streamed = kept.Take();
  EXPECT_THAT(streamed, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(streamed, ::testing::Not(HasSubstr("Transfer-Encoding")));
  EXPECT_EQ(bodyOf(streamed), "onetwo");
  Client once(address());
  once.Send("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(once.ClosedWithin(3s));
  std::string got = once.Take();
  EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(bodyOf(got), "onetwo");
}

// A file body is its text parts and byte ranges in order, whole, also when
// the client reads late enough for the socket to fill between them; the
// connection then serves the next request.
TEST_F(ServerTest, FileBodiesArriveWholeInOrderAndKeepTheConnection) {
  static const std::string kEmpty;
  util::testing::TempDir dir;
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  {
    std::FILE* f = std::fopen((dir / "f").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
  }
  util::FdCloser fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const auto size = static_cast<int64_t>(data.size());
  // Far more than the socket takes at once after a range.
  const std::string between = "\r\n--b" + std::string(16 << 20, '.') + "\r\n";
  start([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/octet-stream");
    if (r.URL.Path == "/whole") {
      w.SendFile(nullptr, fd.get(), {{"", 0, size}});
    } else {
      w.SendFile(nullptr, fd.get(), {{"--a\r\n", 0, size / 2}, {between, size - 4, 4}, {"\r\n--end\r\n", 0, 0}});
    }
  });
  const std::string parts =
      "--a\r\n" + data.substr(0, data.size() / 2) + between + data.substr(data.size() - 4) + "\r\n--end\r\n";
  struct Case {
    std::string request;
    const std::string& body;
  } cases[] = {
      {"GET /whole HTTP/1.1\r\nHost: h\r\n\r\n", data},
      {"GET /parts HTTP/1.1\r\nHost: h\r\n\r\n", parts},
      {"HEAD /whole HTTP/1.1\r\nHost: h\r\n\r\n", kEmpty},
      // Nothing was left over: the next answer starts the stream.
      {"GET /parts HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", parts},
  };
  Client c(address());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, tc.request.find(" HTTP")));
    const bool head = tc.request.starts_with("HEAD");
    c.Send(tc.request);
    std::this_thread::sleep_for(200ms);
    const std::string got = head ? c.ReadUntil("\r\n\r\n") : c.ReadResponse(10s);
    if (head) c.Take();
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    const size_t end = got.find("\r\n\r\n") + 4;
    const std::string length = std::to_string(head ? size : static_cast<int64_t>(tc.body.size()));
    EXPECT_THAT(got.substr(0, end), HasSubstr("\r\nContent-Length: " + length + "\r\n"));
    ASSERT_EQ(got.size() - end, tc.body.size());
    EXPECT_TRUE(got.compare(end, std::string::npos, tc.body) == 0);
  }
}

// Connections accepted together land on one I/O thread; when their answers
// keep it busy, some move to the idle thread between requests and go on
// there: every answer comes in order on its own connection.
TEST_F(ServerTest, ConnectionsOfABusyIOThreadMoveToAnIdleOneBetweenRequests) {
  Limits limits;
  limits.startOnIOThread = true;
  std::mutex mu;
  std::set<std::thread::id> threads;
  start(
      [&](ResponseWriter& w, Request& r) {
        // CPU work on the I/O thread itself, as a kept file's answer is.
        const auto until = Clock::now() + 1ms;
        while (Clock::now() < until) {
        }
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        (void)w.Write(r.URL.Path);
      },
      limits);
  // A thread moves connections only when it was busy for nearly all of a
  // sample; on a loaded machine it gets less of its core, so the clients go
  // on past their requests until a move was seen, up to a bound.
  constexpr int kConns = 8, kRequests = 150;
  const auto deadline = Clock::now() + 10s;
  const auto moved = [&] {
    std::lock_guard lock(mu);
    return threads.size() >= 2;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; i++) {
    clients.emplace_back([&, i] {
      Client c(address());
      for (int n = 0; n < kRequests || (!moved() && Clock::now() < deadline); n++) {
        const std::string path = "/" + std::to_string(i) + "/" + std::to_string(n);
        c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        if (bodyOf(c.ReadResponse()) != path) wrong++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(ServerTest, BodiesAreReadOnDemandWithOneContinue) {
  // Read ahead (the default) or streamed as the handler reads.
  for (size_t bound : {size_t{1} << 20, size_t{0}}) {
    SCOPED_TRACE(bound);
    Limits limits;
    limits.maxBufferedBody = bound;
    start([](ResponseWriter& w, Request& r) {
      std::string body = readBody(r);
      (void)w.Write(std::to_string(r.ContentLength) + ":" + body + ":" + r.Header.Get("Expect"));
    }, limits);
    {
      Client c(address());
      c.Send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n");
      EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      c.Take();
      c.Send("payload");
      // A body read ahead answered the expectation before the handler ran.
      const std::string want = bound > 0 ? "7:payload:" : "7:payload:100-continue";
      EXPECT_EQ(bodyOf(c.ReadUntil(want)), want);
    }
    Client chunked(address());
    chunked.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(chunked.ReadUntil("abcdef:")), "-1:abcdef:");
    ASSERT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    server_.reset();
  }
}

// Requests that come whole, bodies and all, one after another in a single
// write: each handler reads its own body, read ahead or streamed, and the
// next request starts where that body ended.
TEST_F(ServerTest, PipelinedRequestsWithTheirBodiesEachReadTheirOwn) {
  for (size_t bound : {size_t{1} << 20, size_t{4}}) {
    SCOPED_TRACE(bound);
    Limits limits;
    limits.maxBufferedBody = bound;
    start([](ResponseWriter& w, Request& r) {
      const std::string body = readBody(r);
      (void)w.Write(r.Method + " " + r.URL.Path + " " + std::to_string(r.ContentLength) + ":" + body + ":" +
                    r.Header.Get("X-A"));
    }, limits);
    Client c(address());
    c.Send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
           "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
           "GET /c HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\nX-A: 1\r\n\r\nxyz"
           "PUT /d HTTP/1.0\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(c.ClosedWithin(3s));
    const std::string all = c.Take();
    std::vector<std::string> answers;
    for (size_t at = 0; at < all.size();) {
      size_t next = all.find("HTTP/1.1 200 OK", at + 1);
      if (next == std::string::npos) next = all.size();
      answers.push_back(all.substr(at, next - at));
      at = next;
    }
    ASSERT_EQ(answers.size(), 4u) << all;
    const char* want[] = {"POST /a 5:hello:", "POST /b 0::", "GET /c 3:xyz:1", "PUT /d 2:ok:"};
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(bodyOf(answers[i]), want[i]);
      EXPECT_EQ(answers[i].find("Connection: close") != std::string::npos, i == 3) << answers[i];
    }
    ASSERT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    server_.reset();
  }
}

// Bodies up to the bound are read before the handler takes a thread: with
// a pool of one thread, clients that never finish their bodies hold none,
// and a late body is answered 408 by the listener.
TEST(ReadAheadTest, SlowBodiesHoldNoThreadAndALateOneIs408) {
  auto rt = NewRuntime(1, 1);
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  Limits limits;
  limits.bodyDeadline = 500ms;
  std::atomic<int> handled{0};
  auto s = Serve(rt, std::move(*l), [&](ResponseWriter& w, Request& r) {
    handled++;
    (void)w.Write("got " + readBody(r));
  }, nullptr, limits);
  ASSERT_TRUE(s);
  const std::string address = (*s)->Address();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; i++) {
    slow.push_back(std::make_unique<Client>(address));
    slow.back()->Send("POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{");
  }
  auto began = Clock::now();
  Client other(address);
  other.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(bodyOf(other.ReadUntil("got hello")), "got hello");
  EXPECT_LT(Clock::now() - began, 300ms);
  EXPECT_EQ(handled, 1);
  for (auto& c : slow) {
    ASSERT_TRUE(c->ClosedWithin(3s));
    EXPECT_THAT(c->Take(), StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  }
  EXPECT_EQ(handled, 1);
  ASSERT_TRUE((*s)->Shutdown(Clock::now() + 5s).has_value());
}

// A body that falls behind the minimum rate is cut, read ahead or
// streamed; one that keeps up is not, however long it takes in all.
TEST_F(ServerTest, BodiesBelowTheMinimumRateAreCut) {
  Limits limits;
  limits.minBodyRate = 2000;
  limits.bodyGrace = 300ms;
  limits.maxBufferedBody = 100;
  start([](ResponseWriter& w, Request& r) {
    std::string body = readBody(r);
    (void)w.Write(body.find('<') != std::string::npos ? body.substr(body.find('<')) : "got " + std::to_string(body.size()));
  }, limits);
  struct Case {
    std::string name;
    int length, piece;  // piece bytes every 50 ms
    std::string want;
  } cases[] = {
      {"read ahead, trickling", 100, 2, "HTTP/1.1 408 Request Timeout\r\n"},
      {"streamed, trickling", 20000, 20, "<request body: i/o timeout!>"},
      {"streamed, keeping up", 8000, 400, "got 8000"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(address());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(tc.length) + "\r\n\r\n");
    for (int sent = 0; sent < tc.length; sent += tc.piece) {
      if (c.ReadUntil("HTTP/1.1", 50ms).find("HTTP/1.1") != std::string::npos) break;
      c.Send(std::string(static_cast<size_t>(tc.piece), 'b'));
    }
    std::string got = c.ReadUntil(tc.want, 3s);
    EXPECT_THAT(got, HasSubstr(tc.want));
  }
}

TEST_F(ServerTest, UnreadBodiesAreDiscardedUpToTheLimitOnly) {
  Limits limits;
  limits.maxDiscard = 1000;
  limits.maxBufferedBody = 0;  // every body streamed
  start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, limits);
  Client small(address());
  small.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
             "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(small.ClosedWithin(3s));
  std::string both = small.Take();
  size_t second = both.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_THAT(both.substr(0, second), ::testing::Not(HasSubstr("Connection: close")));
  EXPECT_EQ(bodyOf(both.substr(second)), "ok");

  // More left than is discarded: the answer goes out at once although the
  // client pauses, and the connection ends after it.
  auto began = Clock::now();
  Client big(address());
  big.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
  std::string got = big.ReadUntil("ok");
  EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(bodyOf(got), "ok");
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_TRUE(big.ClosedWithin(4s));

  // A chunked body is discarded up to the limit, then the connection ends.
  Client chunked(address());
  chunked.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
               std::string("7d0\r\n") + std::string(2000, 'c') + "\r\n");
  got = chunked.ReadUntil("ok");
  EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_TRUE(chunked.ClosedWithin(4s));
}

TEST_F(ServerTest, HostileInputGetsA4xxOrACloseAndServingGoesOn) {
  Limits limits;
  limits.maxHeadBytes = 2048;
  limits.head = 500ms;
  start([](ResponseWriter& w, Request& r) { (void)w.Write("path=" + r.URL.Path); }, limits);
  struct Case {
    std::string name, input, want;  // want "": the connection is closed
  } cases[] = {
      {"garbage request line", "BLAH\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad target", "GET http://[::1/ HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CR in a header value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"oversized header line", "GET / HTTP/1.1\r\nX: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"endless head", "GET / HTTP/1.1\r\nX: y\r\n", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(address());
    c.Send(tc.input);
    ASSERT_TRUE(c.ClosedWithin(3s));
    std::string got = c.Take();
    if (tc.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, StartsWith(tc.want));
    }
  }
  // A target starting with "//" is a path, never a host.
  Client ok(address());
  ok.Send("GET //a/./b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(ok.ReadUntil("path=//a/./b")), "path=//a/./b");
}

// Beast cannot hold a field past 64 KiB and leaves some framing rules to
// the server: each break is answered by the listener, never by a crash.
TEST_F(ServerTest, OversizedFieldsBadChunksAndHostCountsAre4xx) {
  start([](ResponseWriter& w, Request& r) { (void)w.Write("read " + readBody(r)); });
  const std::string big(70000, 'a');
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"70 KB value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"70 KB name", "GET / HTTP/1.1\r\nHost: h\r\nX" + big + ": a\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"70 KB trailer", chunked + "1\r\na\r\n0\r\nX-T: " + big + "\r\n\r\n", bad},
      {"head and trailer past the buffer", chunked + "0\r\n" + std::string(1200, 'X') + ": " +
                                                   std::string(60000, 'v') + "\r\n" + [] {
                                                     std::string t;
                                                     for (int i = 0; i < 20; i++) t += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
                                                     return t;
                                                   }() + "\r\n",
       bad},
      {"size not hex", chunked + "ZZZ\r\nabc\r\n0\r\n\r\n", bad},
      {"size overflows", chunked + "fffffffffffffffffff\r\nabc\r\n0\r\n\r\n", bad},
      {"negative size", chunked + "-5\r\nabc\r\n0\r\n\r\n", bad},
      {"data without its CRLF", chunked + "3\r\nabcX0\r\n\r\n", bad},
      {"huge extension", chunked + "3;x=" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", bad},
      {"a coding before chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", bad},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bad},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", bad},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(address());
    c.Send(tc.input);
    ASSERT_TRUE(c.ClosedWithin(3s));
    EXPECT_THAT(c.Take(), StartsWith(tc.want));
  }
  // What the rules allow: HTTP/1.0 without Host, a short extension, a trailer.
  Client old(address());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(old.ReadUntil("read ")), "read ");
  Client fine(address());
  fine.Send(chunked + "3;note=x\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n");
  EXPECT_EQ(bodyOf(fine.ReadUntil("read abc")), "read abc");
  // An empty chunked body a byte at a time (Beast asserts on it when it
  // gets the bytes as they come).
  Client bytewise(address());
  bytewise.Send(chunked);
  for (char b : std::string("0\r\n\r\n")) {
    std::this_thread::sleep_for(20ms);
    bytewise.Send(std::string(1, b));
  }
  EXPECT_EQ(bodyOf(bytewise.ReadUntil("read ")), "read ");
}

// Past the read-ahead bound the handler streams the body; a framing fault
// there reaches it as io::ErrBadInput, which its error mapping answers.
TEST_F(ServerTest, AStreamedBodyThatBreaksItsFramingFailsWithBadInput) {
  Limits limits;
  limits.maxBufferedBody = 8;
  start([](ResponseWriter& w, Request& r) { (void)w.Write("read " + readBody(r)); }, limits);
  Client c(address());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\nZZZ\r\n");
  EXPECT_EQ(bodyOf(c.ReadUntil("!>")), "read 0123456789abcdef<request body: bad chunk!>");
}

// Streamed bodies hold at most a quarter of the pool's bound: the next
// upload waits, without a thread, until one ends; other requests do not.
TEST(UploadSlotTest, UploadsBeyondTheirShareWaitForOneToEnd) {
  auto rt = NewRuntime(1, 4);  // one upload at a time
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  Limits limits;
  limits.maxBufferedBody = 0;
  auto s = Serve(rt, std::move(*l), [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.URL.Path == "/up" ? "got " + readBody(r) : "plain");
  }, nullptr, limits);
  ASSERT_TRUE(s);
  const std::string address = (*s)->Address();
  Client first(address);
  first.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\none");
  std::this_thread::sleep_for(100ms);
  Client second(address);
  second.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\ntwotwo");
  Client plain(address);
  plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(plain.ReadUntil("plain")), "plain");
  EXPECT_EQ(second.ReadUntil("got", 300ms), "");
  first.Send("one");
  EXPECT_EQ(bodyOf(first.ReadUntil("got oneone")), "got oneone");
  EXPECT_EQ(bodyOf(second.ReadUntil("got twotwo")), "got twotwo");
  ASSERT_TRUE((*s)->Shutdown(Clock::now() + 5s).has_value());
}

TEST_F(ServerTest, IdleAndSlowClientsAreCutButALongResponseIsNot) {
  Limits limits;
  limits.head = 300ms;
  limits.idle = 600ms;
  limits.progress = 300ms;
  start([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/slow") {
      w.Flush();
      for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(200ms);
        (void)w.Write("x");
      }
    }
    (void)w.Write("done");
  }, limits);
  // Nothing sent: the first head must arrive within the head limit.
  Client silent(address());
  auto start = Clock::now();
  EXPECT_TRUE(silent.ClosedWithin(3s));
  EXPECT_LT(Clock::now() - start, 1500ms);

  // After a response the connection waits the idle limit, not the head one.
  Client idle(address());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadUntil("done");
  start = Clock::now();
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_GE(Clock::now() - start, 450ms);

  // A response that keeps making progress outlives every limit.
  Client slow(address());
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(slow.ReadUntil("0\r\n\r\n"), HasSubstr("1\r\nx\r\n1\r\nx\r\n1\r\nx\r\n1\r\nx\r\n4\r\ndone\r\n0\r\n\r\n"));
}

// The wait for the next request is timed anew after each answer: a
// connection in use for longer than its first head limit and its idle limit
// stays, and closes an idle limit after its last answer.
TEST_F(ServerTest, AConnectionInUseOutlivesItsLimitsAndClosesAnIdleLimitAfterItsLastAnswer) {
  Limits limits;
  limits.head = 300ms;
  limits.idle = 400ms;
  start([](ResponseWriter& w, Request&) { (void)w.Write("done"); }, limits);
  Client c(address());
  const auto opened = Clock::now();
  auto last = opened;
  for (;;) {
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_THAT(c.ReadResponse(), AllOf(HasSubstr("200 OK"), HasSubstr("done")));
    last = Clock::now();
    if (last - opened > 1200ms) break;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(c.ClosedWithin(3s));
  EXPECT_GE(Clock::now() - last, 350ms);
  EXPECT_LT(Clock::now() - last, 1500ms);
}

TEST_F(ServerTest, TheRequestContextEndsWhenTheClientHangsUpButNotForAPipelinedRequest) {
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  start([&](ResponseWriter& w, Request& r) {
    if (r.Ctx.Wait(Duration(r.URL.Path == "/wait" ? 3s : 300ms))) cancelled++;
    finished++;
    (void)w.Write("late");
  });
  {
    Client gone(address());
    gone.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  auto start = Clock::now();
  for (int i = 0; i < 200 && finished < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled, 1);
  EXPECT_LT(Clock::now() - start, 2s);

  // Bytes of the next request are no hang-up, and stay for it.
  Client pipelined(address());
  pipelined.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(pipelined.ClosedWithin(5s));
  std::string both = pipelined.Take();
  EXPECT_EQ(both.find("HTTP/1.1 200 OK", 1) != std::string::npos, true) << both;
  EXPECT_EQ(cancelled, 1);
}

// A request that leaves the I/O thread for the pool, by a hop or a requeue,
// is watched for a hang-up from then on.
TEST_F(ServerTest, TheRequestContextEndsWhenTheClientHangsUpAfterTheRequestLeftTheIOThread) {
  Limits limits;
  limits.startOnIOThread = true;
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  start(
      [&](ResponseWriter& w, Request& r) {
        if (util::InNonBlockingScope()) {
          if (r.URL.Path == "/hop") {
            w.Flush();
          } else {
            w.Requeue()(Clock::now());
          }
          return;
        }
        if (r.Ctx.Wait(Duration(3s))) cancelled++;
        finished++;
      },
      limits);
  for (const std::string path : {"/hop", "/requeue"}) {
    SCOPED_TRACE(path);
    const int before = finished;
    {
      Client gone(address());
      gone.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
      std::this_thread::sleep_for(100ms);
    }
    auto start = Clock::now();
    for (int i = 0; i < 200 && finished == before; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cancelled, before + 1);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST_F(ServerTest, AHeldReplyLeavesNoEarlierThanItsTime) {
  std::atomic<int> handlerDone{0};
  start([&](ResponseWriter& w, Request&) {
    w.WriteHeader(401);
    w.HoldUntil(Clock::now() + 400ms);
    handlerDone++;
  });
  auto start = Clock::now();
  Client c(address());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_GE(Clock::now() - start, 380ms);
  EXPECT_EQ(handlerDone, 1);
}

TEST_F(ServerTest, ATakenOverConnectionIsAByteStreamWithTheReadAheadFirst) {
  std::atomic<bool> completed{false};
  start([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path != "/echo") {
      (void)w.Write("plain");
      return;
    }
    w.TakeOver([&](std::shared_ptr<Conn> conn, std::function<void(bool)> done) {
      auto greeting = std::make_shared<std::string>("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
      auto buf = std::make_shared<std::array<char, 64>>();
      conn->AsyncWrite(*greeting, Clock::now() + 2s, [=, &completed](io::IOResult wr) {
        if (!wr) return done(false);
        conn->AsyncRead(*buf, Clock::now() + 2s, [=, &completed](io::IOResult rd) {
          if (!rd) return done(false);
          auto reply = std::make_shared<std::string>("echo:" + std::string(buf->data(), rd.n));
          conn->RunBlocking([] {}, [=, &completed] {
            conn->AsyncWrite(*reply, Clock::now() + 2s, [=, &completed](io::IOResult) {
              completed = true;
              done(true);
            });
          });
        });
      });
    });
  });
  Client c(address());
  // The first tunnel bytes travel with the head: they come first.
  c.Send("GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nping");
  std::string got = c.ReadUntil("echo:ping");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\necho:ping"));
  // The completion allowed reuse: the connection serves the next request.
  c.Take();
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(c.ReadUntil("plain")), "plain");
  EXPECT_TRUE(completed);
}

// Take-overs one after another on a kept connection each see their own
// request and their own body bytes, never the last one's.
TEST_F(ServerTest, TakeOversInTurnOnOneConnectionEachSeeTheirOwnRequestAndBody) {
  start([](ResponseWriter& w, Request& r) {
    const size_t want = static_cast<size_t>(r.ContentLength);
    w.TakeOver([want](std::shared_ptr<Conn> conn, std::function<void(bool)> done) {
      auto buf = std::make_shared<std::array<char, 16>>();
      conn->AsyncRead(std::span<char>(buf->data(), want), Clock::now() + 2s, [=](io::IOResult rd) {
        if (!rd || rd.n != want) return done(false);
        const std::string body = conn->Req().URL.Path + ":" + std::string(buf->data(), rd.n);
        auto reply = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                   "\r\n\r\n" + body);
        conn->AsyncWrite(*reply, Clock::now() + 2s, [reply, done](io::IOResult wr) { done(static_cast<bool>(wr)); });
      });
    });
  });
  Client c(address());
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/first", "abcdef"}, {"/2", "xy"}, {"/third-and-longer", "q"}}) {
    c.Send("POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(bodyOf(c.ReadResponse()), path + ":" + body);
  }
}

// A body read ahead is still the taker's to read, as it came on the wire.
TEST_F(ServerTest, ATakenOverConnectionReadsTheBodyReadAheadAsItCame) {
  start([](ResponseWriter& w, Request& r) {
    const size_t want = r.Header.Get("X-Want").empty() ? 0 : std::stoul(r.Header.Get("X-Want"));
    w.TakeOver([want](std::shared_ptr<Conn> conn, std::function<void(bool)> done) {
      auto got = std::make_shared<std::string>();
      auto buf = std::make_shared<std::array<char, 4>>();
      auto step = std::make_shared<std::function<void()>>();
      *step = [=] {
        if (got->size() >= want) {
          *got = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got->size()) + "\r\n\r\n" + *got;
          conn->AsyncWrite(*got, Clock::now() + 2s, [=](io::IOResult) {
            *step = nullptr;
            done(false);
          });
          return;
        }
        conn->AsyncRead(*buf, Clock::now() + 2s, [=](io::IOResult rd) {
          if (!rd) return done(false);
          got->append(buf->data(), rd.n);
          (*step)();
        });
      };
      (*step)();
    });
  });
  struct Case {
    std::string name, framing, body;
  } cases[] = {
      {"sized", "Content-Length: 9\r\n", "ping pong"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "4\r\nping\r\n5;x=1\r\n pong\r\n0\r\nX-T: 1\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(address());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nX-Want: " + std::to_string(tc.body.size()) + "\r\n" + tc.framing + "\r\n" + tc.body);
    EXPECT_EQ(bodyOf(c.ReadUntil(tc.body)), tc.body);
  }
}

// A requeued exchange is run again with the same request once woken (from
// any thread, before its run returned included, not before the time it is
// given) and holds no thread while it waits.
class RequeueTest : public ::testing::Test {
 protected:
  struct Parked {
    std::mutex mu;
    std::vector<ResponseWriter::Wake> wakes;
    void add(ResponseWriter::Wake w) {
      std::lock_guard lock(mu);
      wakes.push_back(std::move(w));
    }
    // Wakes the first parked run once there is one.
    void wakeFirst(Clock::time_point notBefore) {
      for (int i = 0; i < 300; i++) {
        {
          std::lock_guard lock(mu);
          if (!wakes.empty()) {
            auto w = std::move(wakes.front());
            wakes.erase(wakes.begin());
            w(notBefore);
            return;
          }
        }
        std::this_thread::sleep_for(10ms);
      }
      ADD_FAILURE() << "nothing was parked";
    }
  };

  void SetUp() override {
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    // One pool thread: a parked run that held it would stop every other.
    auto s = Serve(rt_, std::move(*l), [this](ResponseWriter& w, Request& r) {
      if (r.URL.Path == "/plain") {
        (void)w.Write("plain");
        return;
      }
      auto runs = r.Resume ? std::static_pointer_cast<int>(r.Resume) : std::make_shared<int>(0);
      ++*runs;
      r.Resume = runs;
      const std::string body = readBody(r);
      if (*runs == 1) {
        w.Header().Set("X-Dropped", "1");
        (void)w.Write("dropped");
        auto wake = w.Requeue();
        if (r.URL.Path == "/self") {
          wake(Clock::now());  // before this run returns
        } else {
          parked_.add(std::move(wake));
        }
        return;
      }
      w.Header().Set("X-Run", std::to_string(*runs));
      (void)w.Write(body);
    });
    ASSERT_TRUE(s);
    server_ = *s;
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    }
  }

  std::shared_ptr<Runtime> rt_ = NewRuntime(1, 1);
  std::shared_ptr<Server> server_;
  Parked parked_;
};

TEST_F(RequeueTest, AWokenExchangeAnswersFromItsSecondRunWithTheSameBody) {
  Client c(server_->Address());
  c.Send("POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\npayload");
  std::thread waker([this] {
    std::this_thread::sleep_for(200ms);
    parked_.wakeFirst(Clock::now());
  });
  std::string got = c.ReadUntil("payload");
  waker.join();
  EXPECT_THAT(got, HasSubstr("\r\nX-Run: 2\r\n"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("X-Dropped")));
  EXPECT_EQ(bodyOf(got), "payload");
  // The connection goes on as after any answer.
  c.Take();
  c.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(c.ReadUntil("plain")), "plain");
}

TEST_F(RequeueTest, AParkedExchangeHoldsNoThread) {
  Client parkedClient(server_->Address());
  parkedClient.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  Client other(server_->Address());
  other.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(other.ReadUntil("plain", 1000ms)), "plain");
  EXPECT_EQ(parkedClient.ReadUntil("HTTP/", 100ms), "");
  parked_.wakeFirst(Clock::now());
  EXPECT_THAT(parkedClient.ReadUntil("X-Run: 2"), HasSubstr("X-Run: 2"));
}

TEST_F(RequeueTest, AWakeBeforeTheRunReturnsAndTheNotBeforeTimeAreHonoured) {
  Client self(server_->Address());
  self.Send("GET /self HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(self.ReadUntil("X-Run: 2"), HasSubstr("\r\nX-Run: 2\r\n"));

  Client later(server_->Address());
  later.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto woken = Clock::now();
  parked_.wakeFirst(woken + 400ms);
  EXPECT_THAT(later.ReadUntil("X-Run: 2"), HasSubstr("\r\nX-Run: 2\r\n"));
  EXPECT_GE(Clock::now() - woken, 390ms);
}

TEST_F(RequeueTest, TheDrainEndsAParkedExchangeThatIsNeverWoken) {
  Client c(server_->Address());
  c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  const auto began = Clock::now();
  Status st = server_->Shutdown(began + 200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - began, 2s);
  EXPECT_TRUE(c.ClosedWithin(1s));
  EXPECT_EQ(server_->OpenConnections(), 0);
  server_.reset();
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndAnswersAHeadUnderWay) {
  start([](ResponseWriter& w, Request&) { (void)w.Write("answered"); });
  Client idle(address());
  Client begun(address());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadUntil("answered");
  begun.Send("GET / HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->OpenConnections(), 2);

  auto start = Clock::now();
  Status st;
  std::thread drainer([&] { st = server_->Shutdown(Clock::now() + 5s); });
  EXPECT_TRUE(idle.ClosedWithin(300ms));
  std::this_thread::sleep_for(200ms);
  begun.Send("st: h\r\n\r\n");
  drainer.join();
  EXPECT_TRUE(st.has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  std::string got = begun.ReadUntil("answered");
  EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(bodyOf(got), "answered");
  EXPECT_EQ(server_->OpenConnections(), 0);
  // No new connections once drained.
  auto refused = util::DialTCP("127.0.0.1", address().substr(address().rfind(':') + 1), Clock::now() + 1s);
  EXPECT_FALSE(refused.has_value());
  server_.reset();
}

TEST_F(ServerTest, ShutdownGivesUpOnARequestPastTheDeadline) {
  start([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(800ms);
    (void)w.Write("late");
  });
  Client c(address());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  Status st = server_->Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(c.ClosedWithin(2s));
  server_.reset();
}

TEST(UnixServerTest, ServesOnASocketFileAndRemovesItAfterShutdown) {
  auto rt = NewRuntime(1, 4);
  util::testing::TempDir tmp;
  const std::string path = (std::filesystem::path(tmp.path()) / "run" / "h.sock").string();
  auto l = ListenUnix(path);
  ASSERT_TRUE(l) << l.error().Message();
  auto s = Serve(rt, std::move(*l), [](ResponseWriter& w, Request& r) { (void)w.Write("unix " + r.RemoteAddr); });
  ASSERT_TRUE(s) << s.error().Message();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Client c(fd);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(c.ReadUntil("unix @")), "unix @");
  ASSERT_TRUE((*s)->Shutdown(Clock::now() + 5s).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace halyard::http

namespace halyard::http {
namespace {

// Runs a shell command; its exit status and what it printed on both streams.
util::testing::ShellResult run(const std::string& command) { return util::testing::RunShell(command + " 2>&1"); }

class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.certFile = dir_ + "/cert.pem";
    files_.keyFile = dir_ + "/key.pem";
    auto [rc, out] = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost -keyout " +
                         files_.keyFile + " -out " + files_.certFile);
    ASSERT_EQ(rc, 0) << out;
  }
  std::string serve(const std::string& minVersion) {
    files_.minVersion = minVersion;
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    auto s = Serve(rt_, std::move(*l), [](ResponseWriter& w, Request& r) { (void)w.Write(r.TLS ? "over tls" : "plain"); },
                   &files_);
    EXPECT_TRUE(s) << s.error().Message();
    server_ = *s;
    return server_->Address();
  }
  // The reply to one request through the openssl client at the version.
  util::testing::ShellResult get(const std::string& address, const std::string& version) {
    return run("printf 'GET / HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -connect " +
               address + " " + version);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    }
  }

  std::shared_ptr<Runtime> rt_ = NewRuntime(1, 4);
  util::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  TLSFiles files_;
  std::shared_ptr<Server> server_;
};

TEST_F(TLSServerTest, TheMinimumVersionRefusesOlderClients) {
  const std::string address = serve("1.3");
  auto [rc12, out12] = get(address, "-tls1_2");
  EXPECT_NE(rc12, 0) << out12;
  EXPECT_THAT(out12, ::testing::Not(HasSubstr("over tls")));
  auto [rc13, out13] = get(address, "-tls1_3");
  EXPECT_THAT(out13, HasSubstr("over tls"));
}

TEST_F(TLSServerTest, TwelveIsAcceptedAtAMinimumOfTwelve) {
  const std::string address = serve("1.2");
  auto [rc, out] = get(address, "-tls1_2");
  EXPECT_THAT(out, HasSubstr("over tls"));
}

TEST_F(TLSServerTest, AKeyThatCannotBeReadFailsTheServer) {
  files_.keyFile = dir_ + "/missing.pem";
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto s = Serve(rt_, std::move(*l), [](ResponseWriter&, Request&) {}, &files_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("open " + files_.keyFile + ": ")) << s.error().Message();
}

}  // namespace
}  // namespace halyard::http
