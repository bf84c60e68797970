/*
 * Checks the message grammar, the sending buffer and the acknowledging receiver through their
 * public functions. The grammar case is a table fed to the three parsers; the buffer cases carry
 * one object through a sequence of writes and acknowledgements, so an expectation depends on the
 * ids and bytes the lines before it left behind. The receiver case uses a real timer, and its
 * acknowledgement appears only once the io_context runs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/buffer/message_buffer.h"
#include "proxy/buffer/message_receiver.h"
#include "proxy/buffer/message_utils.h"

namespace halyard::proxy::buffer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(MessageUtilsTest, ReadsOnlyUpperCaseHexadecimalIdsInTheirThreeForms) {
  struct Case {
    std::string in;
    std::optional<uint64_t> tag, ack, cont;
    std::string body;
  };
  // Columns are the input, the expected tag, ACK and CONTINUE ids, and the body. An input goes
  // through all three parsers, so a form one of them accepts is also shown to be refused by the
  // other two.
  const std::vector<Case> cases = {
      {"0#hello", 0, {}, {}, "hello"},
      {"1F#a#b", 0x1F, {}, {}, "a#b"},
      {"FFFFFFFFFFFFFFFF#", 0xFFFFFFFFFFFFFFFF, {}, {}, ""},
      {"10000000000000000#x", {}, {}, {}, ""},  // past 64 bits
      {"1f#x", {}, {}, {}, ""},
      {"2#line\nfeed", {}, {}, {}, ""},
      {"ACK 2A", {}, 0x2A, {}, ""},
      {"ACK ff", {}, {}, {}, ""},
      {"ACK 2 ", {}, {}, {}, ""},
      {"CONTINUE 0", {}, {}, 0, ""},
      {"CONTINUE", {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto tag = ParseTag(c.in);
    EXPECT_EQ(tag.has_value(), c.tag.has_value());
    // Reads the optionals only when both hold a value, so a mismatch is reported above instead of
    // dereferencing an empty one.
    if (tag && c.tag) {
      EXPECT_EQ(tag->Id, *c.tag);
      EXPECT_EQ(tag->Data, c.body);
    }
    EXPECT_EQ(ParseACK(c.in), c.ack);
    EXPECT_EQ(ParseCONTINUE(c.in), c.cont);
  }
  EXPECT_EQ(FormatId(0), "0");
  EXPECT_EQ(FormatId(0xABC), "ABC");
}

TEST(MessageBufferTest, NumbersRetainsAndDropsWhatIsAcknowledged) {
  MessageBuffer b;
  EXPECT_EQ(*b.Write("a"), "0#a");
  EXPECT_EQ(*b.Write("b"), "1#b");
  EXPECT_EQ(*b.Write("c"), "2#c");
  auto ack = b.HandleACK("ACK 2");
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ack->ok);
  EXPECT_EQ(ack->count, 2u);
  EXPECT_EQ(b.StartIndex(), 2u);
  EXPECT_EQ(*b.GetMessagesFrom(2), std::vector<std::string>{"2#c"});
  // 3 is the next id to be given out: a valid position with nothing to resend yet, not an error.
  EXPECT_TRUE(b.GetMessagesFrom(3)->empty());
  b.Write("d").value();
  b.Write("e").value();

  struct Case {
    std::string ack;
    std::string err;
  };
  // Three retained messages from id 2 on.
  const std::vector<Case> refusals = {{"ACK 1", "Discard position id too small"}, {"ACK 7", "Discard position id too big"}};
  // Ids 2, 3 and 4 are held, so an acknowledgement may name 2 to 5. For 7, 7 - 2 = 5 is more than
  // the three held.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.ack);
    auto got = b.HandleACK(c.ack);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_EQ(b.GetMessagesFrom(1).error().Message(), "Message buffer underrun detected");
  EXPECT_EQ(b.GetMessagesFrom(6).error().Message(), "Message id larger than expected");
  EXPECT_EQ(*b.GetMessagesFrom(3), (std::vector<std::string>{"3#d", "4#e"}));
  // Not an acknowledgement: no error, nothing dropped.
  auto other = b.HandleACK("ACK ff");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->ok);
  // 5 - 2 = 3 drops all that is left, and 5 stays a valid position in the empty buffer.
  EXPECT_EQ(b.HandleACK("ACK 5")->count, 3u);
  EXPECT_TRUE(b.GetMessagesFrom(5)->empty());
}

TEST(MessageBufferTest, RefusesPastTheLimitKeepingEveryUnacknowledgedMessage) {
  MessageBuffer b(10);
  EXPECT_EQ(*b.Write("1234"), "0#1234");  // 6 bytes
  ASSERT_TRUE(b.Write("56").has_value());  // 4 more: exactly the limit
  // Tagged as "2#x" this needs 3 bytes on top of the 10 held.
  auto refused = b.Write("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrBufferLimit));
  EXPECT_EQ(refused.error().Message(), "Message buffer limit exceeded");
  EXPECT_EQ(*b.GetMessagesFrom(0), (std::vector<std::string>{"0#1234", "1#56"}));
  // An acknowledgement makes room again, and the refused write took no id.
  b.HandleACK("ACK 1").value();
  EXPECT_EQ(*b.Write("x"), "2#x");
}

TEST(MessageReceiverTest, AcknowledgesEverythingReceivedOncePerTimeout) {
  asio::io_context io;
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> acks;
  auto start = std::chrono::steady_clock::now();
  auto r = NewMessageReceiver(io.get_executor(), 1s, [&](std::string ack) -> asio::awaitable<void> {
    acks.emplace_back(std::move(ack), std::chrono::steady_clock::now() - start);
    co_return;
  });
  EXPECT_EQ(r->CONTINUE(), "CONTINUE 0");
  EXPECT_EQ(*r->Receive("1F#hello"), "hello");
  EXPECT_EQ(*r->Receive("20#again"), "again");
  EXPECT_EQ(r->CONTINUE(), "CONTINUE 21");
  // Neither refused message may move the expected id: had "3#two..." counted, the acknowledgement
  // below would read "ACK 4".
  auto bad = r->Receive("ACK ff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Invalid robust-message, no msg-id found");
  EXPECT_FALSE(r->Receive("3#two\nlines").has_value());
  // Both messages came in before the loop ran, so they share one pending acknowledgement, and
  // run() returns when that has been sent.
  io.run();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].first, "ACK 21");
  EXPECT_GE(acks[0].second, 950ms);
  EXPECT_LT(acks[0].second, 1500ms);
}

}  // namespace
}  // namespace halyard::proxy::buffer
