#include "util/http_header.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "util/cookie.h"
#include "util/response_headers.h"

namespace halyard::util {
namespace {

TEST(CanonicalMIMEHeaderKey, CapitalisesWordsUnlessNameIsInvalid) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-HLX-xsrf", "X-Hlx-Xsrf"}, {"authorization", "Authorization"},
      {"te", "Te"},                     {"a--b", "A--B"},             {"x_y-z", "X_y-Z"},
      {"bad header", "bad header"},     {"bad:x", "bad:x"},           {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalMIMEHeaderKey(c.in), c.want);
  }
}

TEST(IsTokenChar, AcceptsExactlyTheTokenCharactersOfEveryByte) {
  const std::string_view tchar = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 256; i++) {
    const char c = static_cast<char>(i);
    EXPECT_EQ(IsTokenChar(c), tchar.find(c) != std::string_view::npos) << "byte " << i;
  }
}

// Every short name over letters of both cases, digits, '-' and characters
// outside the token set: the quick form check must agree with the rule
// applied letter by letter.
TEST(CanonicalMIMEHeaderKey, AgreesWithTheLetterByLetterRuleOnEveryShortName) {
  auto reference = [](const std::string& name) {
    for (char c : name) {
      if (!IsTokenChar(c)) return name;
    }
    std::string out = name;
    bool upper = true;
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      upper = c == '-';
    }
    return out;
  };
  const std::string_view alphabet = "aZz-A0_ :";
  std::vector<std::string> names = {""};
  for (size_t len = 1; len <= 4; len++) {
    std::vector<std::string> longer;
    for (const std::string& n : names) {
      if (n.size() != len - 1) continue;
      for (char c : alphabet) longer.push_back(n + c);
    }
    names.insert(names.end(), longer.begin(), longer.end());
  }
  for (const std::string& n : names) {
    SCOPED_TRACE("name \"" + n + "\"");
    EXPECT_EQ(CanonicalMIMEHeaderKey(n), reference(n));
    // Appended after other text, as a head is written.
    std::string to = "Zz: ";
    AppendCanonicalMIMEHeaderKey(to, n);
    EXPECT_EQ(to, "Zz: " + reference(n));
    // The form a literal is given when the program is compiled.
    EXPECT_EQ(detail::IsOwnKey(n), reference(n) == n);
  }
}

TEST(Header, LiteralNamesFindWhatOtherNamesFind) {
  Header h;
  h.Add(std::string("etag"), "1");
  h.Add(std::string_view("Content-Type"), "text/plain");
  h.Add("bad name", "v");
  EXPECT_EQ(h.Get("ETag"), "1");
  EXPECT_EQ(h.Get("Etag"), "1");
  EXPECT_EQ(h.Get(std::string_view("ETAG")), "1");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("bad name"), "v");
  EXPECT_EQ(h.Get(std::string("bad name")), "v");
  h.Del("ETAG");
  EXPECT_FALSE(h.Has(std::string("Etag")));
}

// The inline single value and the list of several must read alike: every
// step is mirrored on a vector, across the moves between the two forms.
TEST(HeaderValues, BehaveLikeAVectorAcrossTheInlineAndListForms) {
  const std::string longer(40, 'x');  // past the short-string buffer
  enum Op { Push, Clear, EraseFirst, EraseLast, InsertFront, InsertEnd, Copy, Move };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  } cases[] = {
      {"one", {Push}},
      {"two then three", {Push, Push, Push}},
      {"clear of many, then one", {Push, Push, Clear, Push}},
      {"erase back to one", {Push, Push, EraseFirst}},
      {"erase the only one", {Push, EraseLast, Push}},
      {"erase from three", {Push, Push, Push, EraseLast, EraseFirst, Push}},
      {"insert before the inline one", {Push, InsertFront}},
      {"insert into empty and at end", {InsertEnd, InsertEnd, InsertFront}},
      {"copies and moves of each form", {Copy, Push, Copy, Move, Push, Copy, Move, EraseFirst, Copy, Move}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderValues got;
    std::vector<std::string> want;
    int n = 0;
    for (Op op : c.ops) {
      const std::string v = std::to_string(n++) + longer;
      const std::vector<std::string> two = {"a" + v, "b" + v};
      switch (op) {
        case Push: got.push_back(v); want.push_back(v); break;
        case Clear: got.clear(); want.clear(); break;
        case EraseFirst: got.erase(got.begin()); want.erase(want.begin()); break;
        case EraseLast: got.erase(got.end() - 1); want.erase(want.end() - 1); break;
        case InsertFront:
          got.insert(got.begin(), two.begin(), two.end());
          want.insert(want.begin(), two.begin(), two.end());
          break;
        case InsertEnd:
          got.insert(got.end(), two.begin(), two.begin() + 1);
          want.insert(want.end(), two.begin(), two.begin() + 1);
          break;
        case Copy: {
          HeaderValues copy(got);
          EXPECT_EQ(copy, want);
          copy = got;
          EXPECT_EQ(copy, want);
          break;
        }
        case Move: {
          HeaderValues moved(std::move(got));
          EXPECT_TRUE(got.empty());
          got = std::move(moved);
          EXPECT_TRUE(moved.empty());
          break;
        }
      }
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want);
      if (!want.empty()) {
        EXPECT_EQ(got.front(), want.front());
        EXPECT_EQ(got.back(), want.back());
      }
    }
  }
}

TEST(Header, OperationsCanonicaliseNames) {
  Header h;
  h.Add("x-multi", "1");
  h.Add("X-MULTI", "2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-Multi"), "1");
  EXPECT_EQ(std::vector<std::string>(h.Values("x-multi").begin(), h.Values("x-multi").end()),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.map().count("Content-Type"), 1u);
  h.Set("x-multi", "3");
  EXPECT_EQ(h.Values("X-Multi").size(), 1u);
  EXPECT_TRUE(h.Has("content-TYPE"));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());

  // Names longer than any usual header take a different path to their key.
  const std::string lowerLong = "x-" + std::string(300, 'a');
  const std::string canonicalLong = "X-A" + std::string(299, 'a');
  h.Add(lowerLong, "long");
  EXPECT_EQ(h.map().count(canonicalLong), 1u);
  EXPECT_EQ(h.Get("X-" + std::string(300, 'A')), "long");
  h.Del(lowerLong);
  EXPECT_FALSE(h.Has(canonicalLong));
}

// A removal takes one entry wherever it sits, by a literal or by a name to
// be put into canonical form, and leaves the others in order and found.
TEST(Header, DelTakesOneEntryWhereverItSits) {
  const std::vector<std::string> names = {"Accept", "Cookie", "Etag", "Host", "X-Frame-Options", "X-Z"};
  const HeaderName literals[] = {"Accept", "Cookie", "Etag", "Host", "X-Frame-Options", "X-Z"};
  for (size_t gone = 0; gone < names.size(); gone++) {
    for (bool literal : {true, false}) {
      SCOPED_TRACE(names[gone] + (literal ? " as a literal" : " as given"));
      Header h;
      // Added out of order, so that the slots and the order differ.
      for (size_t i = names.size(); i-- > 0;) h.Add(names[i], "v" + std::to_string(i));
      if (literal) {
        ASSERT_TRUE(literals[gone].ownKey());
        h.Del(literals[gone]);
      } else {
        std::string lower = names[gone];
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        h.Del(lower);
      }
      std::vector<std::string> left;
      for (const auto& [name, values] : h) left.push_back(name);
      std::vector<std::string> want = names;
      want.erase(want.begin() + static_cast<std::ptrdiff_t>(gone));
      EXPECT_EQ(left, want);
      for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(h.Get(HeaderName(std::string_view(names[i]))), i == gone ? "" : "v" + std::to_string(i));
      }
      h.Add(names[gone], "again");
      EXPECT_EQ(h.Get(HeaderName(std::string_view(names[gone]))), "again");
      EXPECT_EQ(h.size(), names.size());
    }
  }
}

TEST(Header, KeepsNamesInOrderAndValuesIntactAsItGrows) {
  // Inserted out of order, past the first allocation's room, with values
  // long enough to live outside the string: each insertion moves the
  // entries after it.
  Header h;
  std::map<std::string, std::vector<std::string>> want;
  for (int i = 0; i < 40; i++) {
    const std::string name = "X-N" + std::to_string((i * 17) % 40);
    const std::string value = std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i);
    h.Add(name, value);
    want[name].push_back(value);
    if (i % 3 == 0) {
      h.Add(name, value + "-again");
      want[name].push_back(value + "-again");
    }
  }
  auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(h.size(), want.size());
    auto it = want.begin();
    for (const auto& [name, values] : h) {
      EXPECT_EQ(name, it->first);
      EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), it->second);
      EXPECT_EQ(h.Values(name).size(), it->second.size());
      ++it;
    }
  };
  same("added");
  // Removals in another order than the additions, the last added among
  // them, then names added again.
  for (int i : {7, 39, 0, 23, 16, 5}) {
    const std::string name = "X-N" + std::to_string(i);
    h.Del(name);
    want.erase(name);
  }
  same("removed");
  for (int i : {5, 39, 41}) {
    const std::string name = "X-N" + std::to_string(i);
    h.Add(name, "again");
    want[name].push_back("again");
  }
  same("added again");
  EXPECT_EQ(Header(h), h);
}

// A header filled through a shape is the header adding each field makes,
// head after head on one header: the same names again (the shape's own
// fill), names in another case or order, a name given twice, one more or
// one less, a name no header may hold, more names than the room kept, and
// heads after the header was changed between fills (as a handler may).
TEST(FieldShape, FillsAsAddingEachFieldWould) {
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  using Fields = std::vector<Field>;
  std::vector<std::string> many;
  for (int i = 0; i < 30; i++) many.push_back("x-m" + std::to_string((i * 7) % 30));
  Fields manyFields;
  for (const std::string& n : many) manyFields.push_back({n, "m"});
  const std::string longValue(300, 'c');
  const Fields browser = {{"Host", "h:1"}, {"Cookie", longValue}, {"X-Hlx-Xsrf", "t1"}};
  const std::vector<Fields> heads = {
      browser,
      browser,
      {{"Host", "h:2"}, {"Cookie", "short"}, {"X-Hlx-Xsrf", "t2"}},
      {{"host", "h:3"}, {"cookie", "a=1"}, {"x-hlx-xsrf", "t3"}},
      {{"Cookie", "a=1"}, {"Host", "h:4"}, {"X-Hlx-Xsrf", "t4"}},
      {{"Host", "h:5"}, {"Cookie", "a=1"}, {"cookie", "b=2"}, {"X-Hlx-Xsrf", "t5"}},
      {{"Host", "h:5"}, {"Cookie", "a=1"}, {"cookie", "b=2"}, {"X-Hlx-Xsrf", "t5"}},
      {{"Host", "h:6"}},
      {{"Host", "h:7"}, {"Bad Name", "v"}, {"Accept", "*/*"}},
      {{"Host", "h:7"}, {"Bad Name", "v"}, {"Accept", "*/*"}},
      manyFields,
      manyFields,
      {},
      browser,
      browser,
      browser,
  };
  // The heads whose fill repeats the one before: the same names, with the
  // header's room as that fill left it or with only a value replaced since
  // (more names than the room kept never repeat).
  const std::set<size_t> repeated = {1, 6, 9, 15};
  Header h;
  FieldShape shape;
  for (size_t i = 0; i < heads.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shape.Fill(h, std::span<const Field>(heads[i])), repeated.contains(i));
    Header want;
    for (const Field& f : heads[i]) want.AddCopy(f.name, f.value);
    ASSERT_EQ(h, want);
    std::vector<std::string> names;
    for (const auto& [name, values] : h) names.push_back(name);
    std::vector<std::string> wantNames;
    for (const auto& [name, values] : want) wantNames.push_back(name);
    EXPECT_EQ(names, wantNames);
    for (const auto& [name, values] : want) EXPECT_EQ(h.Values(HeaderName(std::string_view(name))).size(), values.size());
    EXPECT_FALSE(h.Has("X-Absent"));
    // What a handler may do to the request's header before the next fill:
    // on some rounds a name goes, another comes, a value is replaced.
    if (i % 3 == 1) {
      h.Del("Host");
      h.Add("X-Added", "v");
    } else if (i % 3 == 2) {
      h.Set("Cookie", "replaced");
    }
    Header again = want;
    if (i % 3 == 1) {
      again.Del("Host");
      again.Add("X-Added", "v");
    } else if (i % 3 == 2) {
      again.Set("Cookie", "replaced");
    }
    EXPECT_EQ(h, again);
  }
}

TEST(Header, ClearedHeaderServesTheNextMessageAsAFreshOne) {
  // One header for message after message, as a connection keeps it: each
  // must come out as a header made anew by the same steps, whatever the
  // entries it reuses held (several values, long ones, other names), past
  // the number of entries whose room is kept too.
  auto fill = [](Header& h, int round) {
    const std::string longValue(60, static_cast<char>('a' + round));
    const int names = round == 1 ? 30 : 6 + round;
    for (int i = 0; i < names; i++) {
      const std::string name = "X-R" + std::to_string((i * 7 + round) % names);
      switch ((i + round) % 5) {
        case 0: h.Add(name, longValue + std::to_string(i)); break;
        case 1: h.Add(name, std::string("moved-") + std::to_string(i)); break;
        case 2: h.AddCopy(name, std::string_view(longValue).substr(static_cast<size_t>(i % 7))); break;
        case 3: h.Set(name, "literal"); break;
        default: h.SetCopy(name, std::to_string(i)); break;
      }
      if (i % 4 == round % 4) h.Add(name, "second");
    }
    h.Set("Content-Type", "text/plain");
    if (round % 2 == 0) h.Del("X-R1");
  };
  Header reused;
  // A message repeated finds its names in the room the last one left.
  for (int round : {0, 1, 2, 2, 3, 4, 4}) {
    SCOPED_TRACE("message " + std::to_string(round));
    reused.Clear();
    EXPECT_TRUE(reused.empty());
    EXPECT_EQ(reused, Header());
    fill(reused, round);
    Header fresh;
    fill(fresh, round);
    EXPECT_EQ(reused, fresh);
    for (const auto& [name, values] : fresh) EXPECT_EQ(reused.Get(name), values.front()) << name;
    EXPECT_EQ(Header(reused), fresh);
  }
}

// An answer's header is cleared and filled again on a kept connection, its
// names most often set in the order of the last answer: whatever the last
// answers did, each must come out as a fresh header filled the same way.
TEST(Header, AnswerAfterAnswerIsAFreshHeader) {
  // Each step: a name and what is done with it (s set, a add, d delete).
  using Answer = std::vector<std::pair<char, std::string>>;
  const Answer usual = {{'s', "Server"},       {'s', "X-Content-Type-Options"}, {'s', "X-Frame-Options"},
                        {'s', "X-Correlation-Id"}, {'s', "Cache-Control"},      {'s', "Expires"},
                        {'s', "Pragma"},       {'s', "Content-Type"}};
  Answer twice = usual;
  twice.insert(twice.begin() + 3, {'s', "Server"});
  twice.push_back({'a', "Cache-Control"});
  Answer shorter(usual.begin(), usual.begin() + 4);
  Answer longer = usual;
  longer.push_back({'s', "Content-Encoding"});
  longer.push_back({'s', "Vary"});
  Answer swapped = usual;
  std::swap(swapped[1], swapped[5]);
  Answer removed = usual;
  removed.insert(removed.begin() + 2, {'d', "Server"});
  Answer otherCase = usual;
  otherCase[4].second = "cache-control";
  Answer many;
  for (int i = 0; i < 30; i++) many.push_back({'s', "X-N" + std::to_string((i * 7) % 30)});
  const std::vector<Answer> answers = {usual,   usual,  twice,     usual, shorter, usual,   longer, longer,
                                       swapped, usual,  removed,   usual, removed, removed, otherCase,
                                       usual,   many,   many,      usual, {},      usual};
  auto apply = [](Header& h, const Answer& a, size_t round) {
    for (size_t i = 0; i < a.size(); i++) {
      const std::string value = "v" + std::to_string(round) + "-" + std::to_string(i);
      const HeaderName name{std::string_view(a[i].second)};
      if (a[i].first == 's') h.Set(name, value);
      if (a[i].first == 'a') h.Add(name, value);
      if (a[i].first == 'd') h.Del(name);
    }
  };
  auto names = [](const Header& h) {
    std::vector<std::string> out;
    for (const auto& [name, values] : h) out.push_back(name);
    return out;
  };
  Header reused;
  for (size_t round = 0; round < answers.size(); round++) {
    SCOPED_TRACE(round);
    reused.Clear();
    apply(reused, answers[round], round);
    Header fresh;
    apply(fresh, answers[round], round);
    ASSERT_EQ(reused, fresh);
    EXPECT_EQ(names(reused), names(fresh));
    for (const auto& [name, values] : fresh) EXPECT_EQ(reused.Values(HeaderName(std::string_view(name))).size(), values.size());
    EXPECT_FALSE(reused.Has("X-Absent"));
    // A copy or a move carries the entries, not the last answer's order.
    if (round == 7) {
      Header copy = reused;
      copy.Clear();
      apply(copy, usual, round);
      Header moved = std::move(reused);
      moved.Clear();
      apply(moved, usual, round);
      Header want;
      apply(want, usual, round);
      EXPECT_EQ(copy, want);
      EXPECT_EQ(moved, want);
      reused = std::move(moved);
    }
  }
  // The same names in the same order are placed as the last answer placed
  // them, without a search; a name out of that order is not.
  reused.Clear();
  apply(reused, usual, 0);
  reused.Clear();
  for (size_t i = 0; i < 3; i++) EXPECT_NE(reused.map().followTrail(usual[i].second), nullptr) << i;
  EXPECT_EQ(reused.map().followTrail(usual[4].second), nullptr);
  reused.Set("Pragma", "p");
  EXPECT_EQ(reused.map().followTrail(usual[3].second), nullptr);
  EXPECT_EQ(names(reused), (std::vector<std::string>{"Pragma", "Server", "X-Content-Type-Options", "X-Frame-Options"}));
}

TEST(Header, AFilledBufferIsTakenUpToItsEnd) {
  char buffer[32] = "short";
  Header h;
  h.Set("X-A", buffer);
  h.Add("X-B", buffer);
  EXPECT_EQ(h.Get("X-A"), "short");
  EXPECT_EQ(h.Get("X-B"), "short");
}

TEST(Header, LookupsFindExactlyTheNamesPresentAtEveryLength) {
  // Lengths past 63 share one mark; a removed name's length stays marked.
  Header h;
  for (size_t n : {1, 2, 30, 62, 63, 64, 100}) h.Set("X" + std::string(n - 1, 'a'), std::to_string(n));
  h.Del("X" + std::string(29, 'a'));
  for (size_t n = 1; n <= 110; n++) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string name = "X" + std::string(n - 1, 'a');
    const bool present = n == 1 || n == 2 || n == 62 || n == 63 || n == 64 || n == 100;
    EXPECT_EQ(h.Has(name), present);
    EXPECT_EQ(h.Get(name), present ? std::to_string(n) : "");
    EXPECT_FALSE(h.Has("Y" + std::string(n - 1, 'a')));
  }
}

TEST(Header, NamesThatDifferInOneByteAnywhereAreTwoNames) {
  // Every length a word compare splits differently, and the differing byte
  // at every place: at the start, inside a word, in an overlapping tail.
  // A byte past ASCII sorts after every other.
  for (size_t n = 1; n <= 20; n++) {
    for (size_t at = 0; at < 2 * n; at++) {
      SCOPED_TRACE("length " + std::to_string(n) + ", byte " + std::to_string(at % n));
      const std::string one = "A" + std::string(n - 1, 'b');
      std::string other = one;
      other[at % n] = at >= n ? '\xe9' : at == 0 ? 'C' : 'c';
      Header h;
      h.Set(one, "1");
      EXPECT_TRUE(h.Values(other).empty());
      EXPECT_FALSE(h.Has(other));
      h.Set(other, "2");
      EXPECT_EQ(h.Get(one), "1");
      EXPECT_EQ(h.Get(other), "2");
      ASSERT_EQ(h.size(), 2u);
      EXPECT_EQ(h.begin()->first, std::min(one, other));
    }
  }
}

TEST(Header, CloneIsIndependent) {
  Header h;
  h.Add("A", "1");
  Header c = h.Clone();
  c.Add("A", "2");
  c.Set("B", "x");
  EXPECT_EQ(h.Values("A").size(), 1u);
  EXPECT_FALSE(h.Has("B"));
  EXPECT_EQ(c.Values("A").size(), 2u);
}

TEST(CopyHeaders, MergesNamesThatCanonicaliseAlike) {
  Header in{{"X-A", {"2"}}, {"x-a", {"1", "3"}}, {"bad name", {"v"}}};
  Header out = CopyHeaders(in);
  EXPECT_EQ(out, (Header{{"X-A", {"2", "1", "3"}}, {"bad name", {"v"}}}));
  EXPECT_TRUE(CopyHeaders(Header()).empty());
}

TEST(RemoveHopHeaders, RemovesNamedAndStandardHopHeaders) {
  Header h;
  for (std::string_view name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                           "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Set(name, "x");
  }
  h.Set("Connection", " keep-alive , X-Custom ,");
  h.Set("X-Custom", "1");
  h.Set("X-Other", "2");
  h.Set("Cookie", "a=b");
  RemoveHopHeaders(h);
  EXPECT_EQ(h, (Header{{"Cookie", {"a=b"}}, {"X-Other", {"2"}}}));
}

TEST(ResponseHeaders, FrameOptions) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: removed
  } cases[] = {{"NONE", nullptr}, {"", nullptr}, {"none", "none"}, {"SAMEORIGIN", "SAMEORIGIN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Header h;
    h.Add("X-Frame-Options", "DENY");
    h.Add("X-Frame-Options", "DENY");
    ConfigureFrameOptions(h, c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(h.Has("X-Frame-Options"));
    } else {
      EXPECT_EQ(h.Values("X-Frame-Options").size(), 1u);
      EXPECT_EQ(h.Get("X-Frame-Options"), c.want);
    }
  }
}

TEST(ResponseHeaders, CacheHeadersReplaceEarlierValues) {
  Header h;
  h.Add("Cache-Control", "public");
  h.Add("Cache-Control", "max-age=60");
  CacheNever(h);
  EXPECT_EQ(h, (Header{{"Cache-Control", {"no-cache, no-store, must-revalidate"}},
                       {"Expires", {"0"}},
                       {"Pragma", {"no-cache"}}}));
  CacheConditionally(h);
  EXPECT_EQ(h.Values("Cache-Control").size(), 1u);
  EXPECT_EQ(h.Get("Cache-Control"), "must-revalidate, no-cache, max-age=0");
}

TEST(Cookies, ParseKeepsValidPiecesInOrder) {
  Header h;
  h.Add("Cookie", " a=1; b=\"two\" ;;bad name=x; c=; d ; e=has\\slash; f=x y, z");
  h.Add("Cookie", "g=7");
  std::vector<Cookie> want = {{"a", "1", false}, {"b", "two", true}, {"c", "", false},
                              {"d", "", false},  {"f", "x y, z", false}, {"g", "7", false}};
  EXPECT_EQ(ReadCookies(h), want);
  EXPECT_EQ(ReadCookies(h, "g"), (std::vector<Cookie>{{"g", "7", false}}));
}

TEST(Cookies, ValueBytesOutsidePrintableASCIIOrQuotesDropTheCookie) {
  struct Case {
    char byte;
    bool kept;
  } cases[] = {
      {'\x1f', false}, {' ', true},     {'!', true},      {'"', false},     {'\\', false},
      {'~', true},     {'\x7f', false}, {'\x80', false}, {'\xff', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
    Header h;
    h.Add("Cookie", std::string("a=x") + c.byte + "y; b=2");
    const std::vector<Cookie> got = ReadCookies(h);
    ASSERT_EQ(got.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(got.back(), (Cookie{"b", "2", false}));
    EXPECT_EQ(ReadCookieViews(h).size(), got.size());
  }
}

TEST(Cookies, EveryByteAtEveryPlaceOfALongValueIsCheckedAlike) {
  // Long values are checked many bytes at a time, with a tail byte by byte.
  for (int b = 0; b < 256; b++) {
    const char byte = static_cast<char>(b);
    if (byte == ';') continue;  // ends the cookie instead
    const bool allowed = b >= 0x20 && b < 0x7f && byte != '"' && byte != '\\';
    for (size_t at : {0, 15, 16, 31, 32, 38}) {
      std::string value(40, 'v');
      value[at] = byte;
      Header h;
      h.Add("Cookie", "a=" + value);
      SCOPED_TRACE(std::to_string(b) + " at " + std::to_string(at));
      EXPECT_EQ(ReadCookieViews(h).size(), allowed ? 1u : 0u);
    }
  }
}

TEST(Cookies, ALineReadAgainGivesViewsOfItsOwnText) {
  // A whole read is kept by the thread; a read of the same text in another
  // header must view that header, and a changed text must be read anew.
  const std::string line = " a=1; b=\"two\" ;;bad name=x; c=; d ; e=has\\slash";
  Header first;
  first.Add("Cookie", line);
  const std::vector<Cookie> want = ReadCookies(first);
  Header again;
  again.Add("Cookie", line);
  const std::string_view text = again.Values("Cookie").front();
  for (std::string_view filter : {"", "b", "d", "e"}) {
    SCOPED_TRACE(filter);
    std::vector<Cookie> filtered;
    for (const Cookie& c : want) {
      if (filter.empty() || c.name == filter) filtered.push_back(c);
    }
    const CookieViews views = ReadCookieViews(again, filter);
    ASSERT_EQ(views.size(), filtered.size());
    for (size_t i = 0; i < views.size(); i++) {
      EXPECT_EQ(std::string(views[i].name), filtered[i].name);
      EXPECT_EQ(std::string(views[i].value), filtered[i].value);
      EXPECT_EQ(views[i].quoted, filtered[i].quoted);
      EXPECT_TRUE(views[i].name.data() >= text.data() && views[i].name.data() < text.data() + text.size());
    }
  }
  // The same length, one byte changed, in the same header.
  again.Set("Cookie", " a=2; b=\"two\" ;;bad name=x; c=; d ; e=has\\slash");
  EXPECT_EQ(ReadCookies(again, "a"), (std::vector<Cookie>{{"a", "2", false}}));
  EXPECT_EQ(ReadCookies(again).front(), (Cookie{"a", "2", false}));
}

// A lookup of one name finds exactly the cookies a whole read finds under
// it: not a longer name it begins, not the name inside another's value or
// name, every one of that name in order, over every line.
TEST(Cookies, ALookupOfOneNameFindsWhatAWholeReadFinds) {
  const struct {
    std::vector<std::string> lines;
    std::string name;
  } cases[] = {
      {{"s-legacy=1; s=2; xs=3; s=\"4\""}, "s"},
      {{"a=s=1; b=1s; s =5; s= 6"}, "s"},
      {{"s-legacy=1"}, "s"},
      {{"s=1;s=2", "t=1; s=3"}, "s"},
      {{" s=bad\\; s=ok"}, "s"},
      {{"ss=1; s"}, "s"},
      {{"halyard-device-legacy=x; halyard-device=y"}, "halyard-device"},
  };
  for (const auto& c : cases) {
    Header h;
    for (const std::string& line : c.lines) h.Add("Cookie", line);
    SCOPED_TRACE(c.lines.front());
    std::vector<Cookie> want;
    for (const Cookie& cookie : ReadCookies(h)) {
      if (cookie.name == c.name) want.push_back(cookie);
    }
    EXPECT_EQ(ReadCookies(h, c.name), want);
  }
}

TEST(Cookies, StringQuotesWhereNeeded) {
  struct Case {
    Cookie c;
    const char* want;
  } cases[] = {
      {{"a", "1", false}, "a=1"},       {{"b", "two", true}, "b=\"two\""}, {{"f", "x y", false}, "f=\"x y\""},
      {{"g", "1,2", false}, "g=\"1,2\""}, {{"h", "", true}, "h="},        {{"i", "a\"b;c", false}, "i=abc"},
      {{"bad name", "x", false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.c.String(), c.want);
  }
}

}  // namespace
}  // namespace halyard::util
