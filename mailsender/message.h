// One outgoing mail: headers, body parts and files as the MIME composer holds
// them, plus our own record of what was set, so that the print sender can
// show a mail without composing it. Built by one mail builder, then only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::mailsender {

// An alternative body as recorded by AddAlternative.
struct alternative {
  std::string Body;
  std::string ContentType;
  friend bool operator==(const alternative&, const alternative&) = default;
};

// Header fields by name, each with its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The parsed form of a composed message: header fields under canonical names
// ("Content-Type") and the body bytes after the first empty line.
struct ParsedMessage {
  Header header;
  std::string body;
};

// A mail address: display name (may be empty) and address.
struct Address {
  std::string Name;
  std::string Address;
};

// Writes the content of a body part when the message is composed.
using PartWriter = std::function<Status(io::Writer&)>;

class Message {
 public:
  Message();

  // Records the body and makes it the only body part ("<type>; charset=UTF-8",
  // quoted-printable); parts added before are dropped, so call it first.
  void SetBody(std::string contentType, std::string body);
  // Records the alternative and appends it as a further body part.
  void AddAlternative(std::string contentType, std::string body);
  // Appends a body part whose content the writer produces at each composing.
  void AddAlternativeWriter(std::string contentType, PartWriter writer);

  const std::string& GetBody() const { return body_; }
  const std::string& GetContentType() const { return contentType_; }
  const std::vector<alternative>& GetAlternatives() const { return alternatives_; }
  const std::vector<std::string>& Attachments() const { return attachments_; }
  const std::vector<std::string>& ContentIDs() const { return contentIDs_; }

  // Adds the file as an attachment named by the path's last element. The
  // file is opened (never through a symbolic link) only when composing.
  void Attach(std::string path);
  // Adds an inline file named by contentID ("Content-ID: <contentID>").
  // Never fails.
  [[nodiscard]] Status Embed(std::string contentID, std::string content);

  // The composer's headers. Values with characters outside ASCII are stored
  // as RFC 2047 encoded words; the values replace earlier ones.
  void SetHeader(const std::string& name, std::vector<std::string> values);
  void SetHeaders(const Header& headers);
  void SetAddressHeader(const std::string& name, const std::string& address, const std::string& displayName);
  void SetDateHeader(const std::string& name, std::chrono::system_clock::time_point t);
  // The stored values of exactly that name (empty when absent).
  std::vector<std::string> GetHeader(const std::string& name) const;
  // "address" alone, or the display name (quoted or encoded) and "<address>".
  std::string FormatAddress(const std::string& address, const std::string& displayName) const;
  // "Mon, 02 Jan 2006 15:04:05 -0700" in the local zone.
  std::string FormatDate(std::chrono::system_clock::time_point t) const;
  // Clears the composer's headers, parts and files; our own records stay.
  void Reset();

  // Writes the composed MIME text: "Mime-Version" and "Date" unless set,
  // every header but "Bcc" on one (folded) line, then the body. Fails, and
  // writes nothing, when a file cannot be opened or read, a part writer
  // fails, or a header name or value holds a line break (which would add
  // headers or recipients).
  [[nodiscard]] Result<int64_t> WriteTo(io::Writer& w) const;
  // The composed text in parsed form, with "Bcc" restored and "To" holding
  // one value per stored value. Composing failures are returned unchanged.
  [[nodiscard]] Result<ParsedMessage> Export() const;

  struct part {
    std::string contentType;
    PartWriter writer;
  };
  struct embedded {
    std::string name;
    std::string content;
  };

 private:
  // Our own records.
  std::string body_;
  std::string contentType_;
  std::vector<alternative> alternatives_;
  std::vector<std::string> attachments_;
  std::vector<std::string> contentIDs_;
  // The composer's message.
  Header header_;
  std::vector<part> parts_;
  std::vector<std::string> files_;
  std::vector<embedded> embedded_;
};

std::shared_ptr<Message> NewMessage();

// The addresses whose address part is not empty, in order.
std::vector<Address> FilterValidRecipients(const std::vector<Address>& addresses);
// One name-addr header value per address: "<a@b>", or "\"Name\" <a@b>" with
// an RFC 2047 word for a name outside printable ASCII.
std::vector<std::string> AddressesToHeaderValues(const std::vector<Address>& addresses);

// The wire text: one "Name: value" line per value (folded), an empty line,
// then the body; "Bcc" is left out when excludeBcc is set.
std::string messageToReader(const ParsedMessage& parsed, bool excludeBcc);
// The bare envelope addresses of "To", "Cc" and "Bcc" in that order,
// duplicates kept; "unable to parse mail header field %s: %w".
[[nodiscard]] Result<std::vector<std::string>> extractAddresses(const ParsedMessage& parsed);
// The addresses of one header (none when absent); the parser's error for a
// value that is no address list.
[[nodiscard]] Result<std::vector<std::string>> getAddr(const ParsedMessage& parsed, const std::string& name);

}  // namespace halyard::mailsender
