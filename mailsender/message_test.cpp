/*
 * Tests the mail composer by building a Message, composing it and reading the text back. compose
 * produces the text; headerLines and tree then give its header lines and its MIME parts for
 * comparison. Other tests go through Export and pass the parsed form on to messageToReader and
 * extractAddresses, which yield the wire text and the envelope addresses. The failure cases
 * compare the exact error text, and where they call WriteTo directly they also check that the
 * writer stayed empty. Files for attachments are created in temporary directories.
 */
#include "mailsender/message.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mailsender/errors.h"
#include "mailsender/internal/mime_tree.h"
#include "mailsender/internal/text.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"

namespace halyard::mailsender {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Returns the composed text and checks that the reported count matches it. EXPECT is used because
// the ASSERT macros need a function that returns void; after a failure the caller gets whatever
// was written.
std::string compose(const Message& m) {
  io::StringWriter w;
  auto n = m.WriteTo(w);
  EXPECT_TRUE(n) << n.error().Message();
  if (n) {
    EXPECT_EQ(static_cast<size_t>(*n), w.out.size());
  }
  return w.out;
}

// The header lines of a composed text, unfolded, in order.
std::vector<std::string> headerLines(const std::string& text) {
  // Only checks that the parser accepts the text. The lines below are cut from the raw text, so
  // that they show what was really written.
  auto parsed = internal::ParseMessage(text);
  EXPECT_TRUE(parsed);
  std::vector<std::string> lines;
  size_t end = text.find("\r\n\r\n");
  // The two extra characters keep the last line's CR LF, so the search below finds an end for
  // every line. For "A: 1\r\nB: 2\r\n\r\nx", end is 10 and the block has 12 characters; pos goes
  // from 0 to 6 to 12 and the loop stops.
  std::string block = text.substr(0, end + 2);
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find("\r\n", pos);
    std::string line = block.substr(pos, eol - pos);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // Folding only inserts a CR LF before existing white space, so appending the line with its
      // leading blank restores the value.
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
    pos = eol + 2;
  }
  return lines;
}

// On a parse failure the test is marked as failed and continues with an empty node.
internal::MimeNode tree(const std::string& text) {
  auto t = internal::ParseMimeTree(text);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : internal::MimeNode{};
}

TEST(Message, SingleBodyCarriesCharsetEncodingVersionAndDate) {
  Message m;
  m.SetHeader("Subject", {"Hello"});
  m.SetBody("text/plain", "Grüße\nsecond line\n");
  std::string text = compose(m);
  auto lines = headerLines(text);
  EXPECT_THAT(lines, testing::Contains("Mime-Version: 1.0"));
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("Date: ")));
  EXPECT_THAT(lines, testing::Contains("Content-Type: text/plain; charset=UTF-8"));
  EXPECT_THAT(lines, testing::Contains("Content-Transfer-Encoding: quoted-printable"));
  auto t = tree(text);
  EXPECT_EQ(t.ContentType, "text/plain");
  // Composing writes CR LF line ends, so the decoded content differs from the input here, while
  // GetBody below still returns the text with its plain LF.
  EXPECT_EQ(t.Content, "Grüße\r\nsecond line\r\n");
  EXPECT_EQ(m.GetBody(), "Grüße\nsecond line\n");
  EXPECT_EQ(m.GetContentType(), "text/plain");
}

// Calls AddAlternative on both sides of SetBody: two children, not three, show that SetBody
// cleared the earlier part.
TEST(Message, SetBodyDropsEarlierPartsAndAlternativesFollowIt) {
  Message m;
  m.AddAlternative("text/html", "<p>dropped</p>");
  m.SetBody("text/plain", "plain");
  m.AddAlternative("text/html", "<p>html</p>");
  auto t = tree(compose(m));
  EXPECT_EQ(t.ContentType, "multipart/alternative");
  ASSERT_EQ(t.Children.size(), 2u);
  EXPECT_EQ(t.Children[0].ContentType, "text/plain");
  EXPECT_EQ(t.Children[0].Content, "plain");
  EXPECT_EQ(t.Children[1].ContentType, "text/html");
  EXPECT_EQ(t.Children[1].Content, "<p>html</p>");
  // The own record keeps every call, the composed mail only what SetBody left.
  EXPECT_THAT(m.GetAlternatives(),
              ElementsAre(alternative{"<p>dropped</p>", "text/html"}, alternative{"<p>html</p>", "text/html"}));
}

TEST(Message, InlineFilesAndAttachmentsNestInRelatedAndMixed) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "out/report.pdf", "%PDF-1.4 data");
  Message m;
  m.SetBody("text/plain", "see attached");
  m.AddAlternative("text/html", "<img src=\"cid:logo.png\">");
  // The length is given because the data holds a NUL byte: built from the literal alone, the
  // string would end after "\x89PNG", 4 bytes instead of 6. The comparison of Content below then
  // shows that base64 keeps all six.
  ASSERT_TRUE(m.Embed("logo.png", std::string("\x89PNG\0\1", 6)));
  m.Attach(dir / "out/report.pdf");
  EXPECT_THAT(m.ContentIDs(), ElementsAre("logo.png"));
  EXPECT_THAT(m.Attachments(), ElementsAre(dir / "out/report.pdf"));

  // The expected tree is mixed(related(alternative(plain, html), logo.png), report.pdf). In each
  // layer the body comes first and the files follow.
  auto t = tree(compose(m));
  ASSERT_EQ(t.ContentType, "multipart/mixed");
  ASSERT_EQ(t.Children.size(), 2u);
  const auto& related = t.Children[0];
  ASSERT_EQ(related.ContentType, "multipart/related");
  ASSERT_EQ(related.Children.size(), 2u);
  EXPECT_EQ(related.Children[0].ContentType, "multipart/alternative");
  const auto& logo = related.Children[1];
  EXPECT_EQ(logo.ContentType, "image/png");
  EXPECT_EQ(logo.Disposition, "inline");
  EXPECT_EQ(logo.ContentID, "<logo.png>");
  EXPECT_EQ(logo.Filename, "logo.png");
  EXPECT_EQ(logo.TransferEncoding, "base64");
  EXPECT_EQ(logo.Content, std::string("\x89PNG\0\1", 6));
  const auto& pdf = t.Children[1];
  EXPECT_EQ(pdf.ContentType, "application/pdf");
  EXPECT_EQ(pdf.Name, "report.pdf");
  EXPECT_EQ(pdf.Disposition, "attachment");
  EXPECT_EQ(pdf.Filename, "report.pdf");
  EXPECT_EQ(pdf.ContentID, "");
  EXPECT_EQ(pdf.Content, "%PDF-1.4 data");
}

TEST(Message, AttachmentIsReadAtEachComposingAndNeverThroughALink) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "secret", "not for mail");
  // The link points to an existing regular file, so the failure below can only come from the
  // refusal to follow links, not from a missing target.
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "data.bin").c_str()), 0);
  util::testing::WriteFile(dir / "real.bin", "first");

  Message m;
  m.SetBody("text/plain", "x");
  m.Attach(dir / "real.bin");
  // Child 0 is the text body and child 1 the file. The same Message is composed again after the
  // file changed, which shows that Attach keeps only the path.
  EXPECT_EQ(tree(compose(m)).Children[1].Content, "first");
  util::testing::WriteFile(dir / "real.bin", "second");
  EXPECT_EQ(tree(compose(m)).Children[1].Content, "second");
  // ".bin" is not in the extension table, so the default type applies.
  EXPECT_EQ(tree(compose(m)).Children[1].ContentType, "application/octet-stream");

  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"missing", "missing.pdf", "open " + (dir / "missing.pdf") + ": no such file or directory"},
      {"symbolic link", "data.bin", "open " + (dir / "data.bin") + ": too many levels of symbolic links"},
      {"directory", "", "open " + dir.path() + "/: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message bad;
    bad.SetBody("text/plain", "x");
    // The empty file name of the last case leaves a path ending in "/", the directory itself. It
    // can be opened, but it is not a regular file, hence "invalid argument".
    bad.Attach(dir.path() + "/" + c.file);
    io::StringWriter w;
    auto n = bad.WriteTo(w);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), c.want);
    // The body part was already built when the attachment failed, yet nothing of it may reach the
    // writer.
    EXPECT_EQ(w.out, "");
    auto parsed = bad.Export();
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.want);
  }
}

// Follows three "To" values through both forms: composing joins them on one line, Export gives
// them back one by one, and the wire text has a line for each. "Bcc" is absent from the composed
// text and returns with Export.
TEST(Message, BccIsRestoredByExportAndKeptOnlyInTheSendmailWireText) {
  Message m;
  m.SetHeader("From", {"a@example.com"});
  m.SetHeader("To", {"b@example.com", "\"Cee\" <c@example.com>", "d@example.com"});
  m.SetHeader("Bcc", {"hidden@example.com"});
  m.SetBody("text/plain", "hi");
  std::string text = compose(m);
  EXPECT_THAT(text, Not(HasSubstr("hidden@")));
  EXPECT_THAT(headerLines(text), testing::Contains("To: b@example.com, \"Cee\" <c@example.com>, d@example.com"));

  auto parsed = m.Export();
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_THAT(parsed->header["Bcc"], ElementsAre("hidden@example.com"));
  EXPECT_THAT(parsed->header["To"], ElementsAre("b@example.com", "\"Cee\" <c@example.com>", "d@example.com"));
  EXPECT_THAT(parsed->header["Mime-Version"], ElementsAre("1.0"));

  std::string sendmail = messageToReader(*parsed, false);
  std::string smtp = messageToReader(*parsed, true);
  EXPECT_THAT(sendmail, HasSubstr("Bcc: hidden@example.com\r\n"));
  EXPECT_THAT(smtp, Not(HasSubstr("Bcc")));
  for (const auto& wire : {sendmail, smtp}) {
    // The leading CR LF makes sure that "To" starts a line; the three lines must follow each other
    // in the order set.
    EXPECT_THAT(wire, HasSubstr("\r\nTo: b@example.com\r\nTo: \"Cee\" <c@example.com>\r\nTo: d@example.com\r\n"));
    EXPECT_THAT(wire, HasSubstr("\r\n\r\n" + parsed->body));
  }
  auto rcpt = extractAddresses(*parsed);
  ASSERT_TRUE(rcpt);
  // The envelope lists "To" before "Bcc", and the display name of the second address is gone.
  EXPECT_THAT(*rcpt, ElementsAre("b@example.com", "c@example.com", "d@example.com", "hidden@example.com"));
}

TEST(Message, WithoutToTheEnvelopeHoldsCcAndBccWithDuplicates) {
  Message m;
  m.SetHeader("Cc", {"Dee <d@example.com>, e@example.com"});
  m.SetHeader("Bcc", {"d@example.com"});
  m.SetBody("text/plain", "hi");
  auto parsed = m.Export();
  ASSERT_TRUE(parsed);
  // Export creates the "To" entry without values, and such an entry must not produce a header
  // line.
  EXPECT_THAT(parsed->header["To"], IsEmpty());
  EXPECT_THAT(messageToReader(*parsed, false), Not(HasSubstr("To:")));
  auto rcpt = extractAddresses(*parsed);
  ASSERT_TRUE(rcpt);
  EXPECT_THAT(*rcpt, ElementsAre("d@example.com", "e@example.com", "d@example.com"));
}

// Fills a ParsedMessage by hand, so the values reach the address parser unencoded and unchecked.
// The raw UTF-8 name is accepted, while plain words and an unclosed angle bracket depend on strict
// parsing to be refused.
TEST(Message, AddressHeadersThatDoNotParseNameTheHeader) {
  struct Case {
    std::string header;
    std::string value;
    std::string want;  // empty: parses
  } cases[] = {
      {"To", "Jörg Example <j@example.de>", ""},
      {"To", "not an address", "unable to parse mail header field To: mail: invalid address list \"not an address\""},
      {"Cc", "Name <x@y", "unable to parse mail header field Cc: mail: invalid address list \"Name <x@y\""},
      {"Bcc", "", "unable to parse mail header field Bcc: mail: no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ParsedMessage parsed;
    parsed.header[c.header] = {c.value};
    auto rcpt = extractAddresses(parsed);
    if (c.want.empty()) {
      ASSERT_TRUE(rcpt) << rcpt.error().Message();
      EXPECT_THAT(*rcpt, ElementsAre("j@example.de"));
    } else {
      ASSERT_FALSE(rcpt);
      EXPECT_EQ(rcpt.error().Message(), c.want);
    }
  }
}

TEST(Message, LineBreaksInHeadersFailComposingAndNameTheHeader) {
  struct Case {
    std::string name;
    std::function<void(Message&)> set;
    std::string want;
  };
  // The cases cover the separate ways into a header. The non-ASCII subject is not encoded, because
  // EncodeHeaderValue leaves values with line breaks alone, so the check still sees the break. The
  // blind copy fails although "Bcc" is never written, and the bad name appears escaped in its
  // message.
  std::vector<Case> cases = {
      {"subject", [](Message& m) { m.SetHeader("Subject", {"Report\r\nBcc: victim@example.com"}); },
       "invalid mail header \"Subject\": the value holds a line break"},
      {"non-ASCII subject", [](Message& m) { m.SetHeader("Subject", {"Grüße\nBcc: victim@example.com"}); },
       "invalid mail header \"Subject\": the value holds a line break"},
      {"address", [](Message& m) { m.SetAddressHeader("To", "a@example.com>\r\nBcc: <v@example.com", "A"); },
       "invalid mail header \"To\": the value holds a line break"},
      {"blind copy", [](Message& m) { m.SetHeader("Bcc", {"a@example.com\r\nSubject: forged"}); },
       "invalid mail header \"Bcc\": the value holds a line break"},
      {"header name", [](Message& m) { m.SetHeader("X-A\r\nBcc", {"v@example.com"}); },
       "invalid mail header \"X-A\\r\\nBcc\": the name is not a header field name"},
      {"content type", [](Message& m) { m.SetBody("text/plain\r\nBcc: v@example.com", "x"); },
       "invalid mail header \"Content-Type\": the value holds a line break"},
  };
  util::testing::TempDir dir;
  const std::string oddName = dir / "report\r\nBcc: victim@example.com.pdf";
  // The file really exists under this name, so only the name check can make composing fail.
  util::testing::WriteFile(oddName, "%PDF");
  cases.push_back({"attachment name", [&](Message& m) { m.Attach(oddName); },
                   "invalid mail header \"Content-Disposition\": the value holds a line break"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.SetBody("text/plain", "body");
    // Runs after SetBody, so the content type case replaces the body part set above instead of
    // adding a second one.
    c.set(m);
    io::StringWriter w;
    auto n = m.WriteTo(w);
    ASSERT_FALSE(n);
    EXPECT_TRUE(errors::Is(n.error(), ErrInvalidHeader));
    EXPECT_EQ(n.error().Message(), c.want);
    EXPECT_EQ(w.out, "");
    auto parsed = m.Export();
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.want);
  }
}

TEST(Message, LongHeadersAreFoldedAndUnfoldedUnchanged) {
  std::string subject;
  for (int i = 0; i < 40; i++) subject += "word" + std::to_string(i) + " ";
  subject += "end";
  std::vector<std::string> to;
  for (int i = 0; i < 30; i++) to.push_back("recipient" + std::to_string(i) + "@example.com");
  std::string nonAscii;
  for (int i = 0; i < 30; i++) nonAscii += "Grüße ";

  Message m;
  m.SetHeader("Subject", {subject});
  m.SetHeader("To", {to.front()});
  m.SetHeader("Cc", to);
  m.SetHeader("X-Long", {nonAscii});
  m.SetBody("text/plain", "x");
  std::string text = compose(m);
  auto parsed = m.Export();
  ASSERT_TRUE(parsed);
  EXPECT_THAT(parsed->header["Subject"], ElementsAre(subject));
  // Export restores separate values only for "To"; the thirty "Cc" addresses come back as one
  // joined value, which getAddr splits again.
  ASSERT_EQ(parsed->header["Cc"].size(), 1u);
  EXPECT_THAT(parsed->header["Cc"][0], HasSubstr("recipient29@example.com"));
  auto cc = getAddr(*parsed, "Cc");
  ASSERT_TRUE(cc);
  EXPECT_EQ(*cc, to);

  std::string wire = messageToReader(*parsed, true);
  for (const auto& t : {text, wire}) {
    std::string headers = t.substr(0, t.find("\r\n\r\n"));
    size_t pos = 0;
    // The header text was cut before its final CR LF, so the last line ends at size(), which min
    // supplies. pos then becomes size() + 2 and ends the loop. The limit of 78 does not count the
    // CR LF.
    while (pos <= headers.size()) {
      size_t eol = std::min(headers.find("\r\n", pos), headers.size());
      EXPECT_LE(eol - pos, 78u) << headers.substr(pos, eol - pos);
      pos = eol + 2;
    }
  }
  // A long non-ASCII value folds between its encoded words.
  EXPECT_THAT(parsed->header["X-Long"][0], testing::StartsWith("=?UTF-8?q?Gr=C3=BC=C3=9Fe_"));
}

// The writer counts its runs and puts the number into the content, so the second composing must
// show "run 2" and not a stored result.
TEST(Message, PartWritersRunAtEachComposingAndTheirFailureIsReturned) {
  int runs = 0;
  Message m;
  m.SetBody("text/plain", "plain");
  m.AddAlternativeWriter("text/html", [&](io::Writer& w) -> Status {
    runs++;
    if (auto r = w.Write("<p>run " + std::to_string(runs) + "</p>"); !r) return Unexpected(*r.err);
    return Ok();
  });
  EXPECT_EQ(tree(compose(m)).Children[1].Content, "<p>run 1</p>");
  EXPECT_EQ(tree(compose(m)).Children[1].Content, "<p>run 2</p>");
  EXPECT_TRUE(m.GetAlternatives().empty());

  const Error broken = errors::New("template failed");
  m.AddAlternativeWriter("text/html", [&](io::Writer&) -> Status { return Unexpected(broken); });
  // The failing writer comes after two good parts. Its error must still be found through Export,
  // since textPart hands it on unchanged.
  auto parsed = m.Export();
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(errors::Is(parsed.error(), broken));
}

// Each thread uses its own Message; what they share is GMime, the table of content types and the
// attached file. When this test runs alone, the threads also compete for the first g_mime_init.
TEST(Message, ComposesOnManyThreadsAtOnce) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "data.csv", "a,b\n");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references, which hold because the threads are joined before dir and good go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        Message m;
        m.SetHeader("Subject", {"Grüße " + std::to_string(t)});
        m.SetBody("text/plain", "body " + std::to_string(i));
        m.AddAlternative("text/html", "<p>x</p>");
        m.Attach(dir / "data.csv");
        auto parsed = m.Export();
        if (parsed && parsed->body.find("body " + std::to_string(i)) != std::string::npos) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 20 messages each make 160. Failures are counted this way instead of being
  // checked inside the threads.
  EXPECT_EQ(good.load(), 160);
}

// After Reset there is no body part, so the composed text holds only the default "Date" and
// "Mime-Version" headers and the empty line, without a Content-Type.
TEST(Message, ResetClearsTheComposerButNotTheRecords) {
  Message m;
  m.SetHeader("Subject", {"s"});
  m.SetBody("text/html", "<p>x</p>");
  m.Reset();
  EXPECT_THAT(m.GetHeader("Subject"), IsEmpty());
  EXPECT_EQ(m.GetBody(), "<p>x</p>");
  std::string text = compose(m);
  EXPECT_THAT(text, Not(HasSubstr("Subject")));
  EXPECT_THAT(text, Not(HasSubstr("Content-Type")));
}

TEST(Message, HeaderValuesOutsideASCIIAreStoredAsQWords) {
  Message m;
  m.SetHeader("Subject", {"Plain subject", "Grüße aus Köln"});
  // The plain value is stored unchanged. In the other a blank becomes "_", and each non-ASCII
  // letter becomes its two UTF-8 bytes: "ü" gives "=C3=BC".
  EXPECT_THAT(m.GetHeader("Subject"), ElementsAre("Plain subject", "=?UTF-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?="));
  EXPECT_EQ(m.FormatAddress("a@example.com", ""), "a@example.com");
  EXPECT_EQ(m.FormatAddress("a@example.com", "Ann \"The\" Admin"), "\"Ann \\\"The\\\" Admin\" <a@example.com>");
  // Every encoded word stays within 75 characters.
  std::string word = internal::EncodeWords(std::string(60, 'a') + "ééééééééééééé", 'q');
  // "=?UTF-8?q?" and "?=" take 12 of the 75 characters and leave 63. The 60 letters and one "é" as
  // "=C3=A9" need 66, so the text has to be split. The words are separated by single blanks, which
  // the loop walks along.
  size_t start = 0;
  while (start < word.size()) {
    size_t end = std::min(word.find(' ', start), word.size());
    EXPECT_LE(end - start, 75u);
    start = end + 1;
  }
}

TEST(Message, DatesUseTheNumericZone) {
  // The sign in such zone names is reversed: "Etc/GMT+5" lies five hours west of Greenwich, so
  // 15:04:05 UTC becomes 10:04:05 -0500.
  util::testing::ScopedEnv tz("TZ", "Etc/GMT+5");
  ::tzset();
  Message m;
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1136214245));  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(m.FormatDate(t), "Mon, 02 Jan 2006 10:04:05 -0500");
  // A "Date" that is already set must be kept; WriteTo adds the current time only when there is
  // none.
  m.SetDateHeader("Date", t);
  EXPECT_THAT(headerLines(compose(m)), testing::Contains("Date: Mon, 02 Jan 2006 10:04:05 -0500"));
}

TEST(Addresses, HeaderValuesAndValidRecipients) {
  std::vector<Address> in = {
      {"", "plain@example.com"},
      {"Ann Admin", "ann@example.com"},
      {"Missing", ""},
      {"Jörg", "j@example.de"},
      {"Müller, Hans", "h@example.de"},
  };
  // AddressesToHeaderValues does not filter, so the entry without an address appears as "<>". The
  // name with a comma is written as a base64 word, which keeps the comma from being read as a
  // separator between addresses.
  EXPECT_THAT(AddressesToHeaderValues(in),
              ElementsAre("<plain@example.com>", "\"Ann Admin\" <ann@example.com>", "\"Missing\" <>",
                          "=?UTF-8?q?J=C3=B6rg?= <j@example.de>", "=?UTF-8?b?TcO8bGxlciwgSGFucw==?= <h@example.de>"));
  auto valid = FilterValidRecipients(in);
  ASSERT_EQ(valid.size(), 4u);
  EXPECT_EQ(valid[1].Address, "ann@example.com");
  EXPECT_EQ(valid[2].Address, "j@example.de");
  // Encoded names read back as the same addresses.
  ParsedMessage parsed;
  parsed.header["To"] = AddressesToHeaderValues(valid);
  auto rcpt = extractAddresses(parsed);
  ASSERT_TRUE(rcpt) << rcpt.error().Message();
  EXPECT_THAT(*rcpt, ElementsAre("plain@example.com", "ann@example.com", "j@example.de", "h@example.de"));
}

}  // namespace
}  // namespace halyard::mailsender
