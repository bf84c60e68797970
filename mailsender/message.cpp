// The only translation unit that includes GMime and glib: they are large C
// headers, and the rest of the package sees the project's own types.
#include "mailsender/message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmime/gmime.h>

#include <mutex>
#include <utility>

#include "mailsender/errors.h"
#include "mailsender/internal/mime_tree.h"
#include "mailsender/internal/text.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"

namespace halyard::mailsender {
namespace {

// Message's constructor, ParseAddressList and ParseMimeTree call this, since the two parsers can
// run before a Message exists. Threads that arrive during the first call wait until g_mime_init
// has finished.
void initGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Gives back one reference. The void pointer lets one deleter serve GMime's different GObject
// types. Parser and format options are not GObjects and have their own free functions, so they
// must not go into a GPtr.
struct Unref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// The content type of a file by its extension, as a small table of the types
// mails carry; anything else is application/octet-stream.
std::string typeByExtension(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".avif", "image/avif"},        {".css", "text/css"},          {".csv", "text/csv"},
      {".gif", "image/gif"},          {".htm", "text/html"},         {".html", "text/html"},
      {".jpeg", "image/jpeg"},        {".jpg", "image/jpeg"},        {".js", "text/javascript"},
      {".json", "application/json"},  {".pdf", "application/pdf"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},      {".txt", "text/plain"},        {".webp", "image/webp"},
      {".xml", "text/xml"},           {".zip", "application/zip"},
  };
  // Only the last dot counts and case does not: "Report.PDF" gives ".pdf" and application/pdf,
  // while "a.tar.gz" gives ".gz", which the table lacks, and so falls through to the default.
  auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = types.find(ext); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads an attachment without following a symbolic link in its last element:
// the file may lie in a directory that content processes can write.
Result<std::string> readAttachment(const std::string& path) {
  // O_NOFOLLOW makes the open fail with ELOOP on a link. O_NONBLOCK keeps it from waiting for a
  // writer when the path is a FIFO, which the check for a regular file then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  struct stat st {};
  // The opened descriptor is checked, not the path, so the file cannot be exchanged between check
  // and read. A directory opens without error and ends here as EINVAL. The error is kept in a
  // variable because close may overwrite errno.
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err != 0) {
    ::close(fd);
    return Unexpected(util::NewPathError("open", path, err));
  }
  auto data = util::ReadAll(fd, path);
  ::close(fd);
  return data;
}

// Accepts a name of printable ASCII without blank or colon, and any value without CR or LF.
// WriteTo and textPart pass their texts through here before these reach a header, as a line break
// would start a new header line.
Status checkHeader(const std::string& name, const std::string& value) {
  bool badName = name.empty();
  for (char c : name) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
    // below the blank, as positive ones they lie above '~'.
    if (c <= ' ' || c > '~' || c == ':') badName = true;
  }
  if (badName) return Unexpected(Errorf("%w %q: the name is not a header field name", ErrInvalidHeader, name));
  if (value.find_first_of("\r\n") != std::string::npos) {
    return Unexpected(Errorf("%w %q: the value holds a line break", ErrInvalidHeader, name));
  }
  return Ok();
}

GMimeContentType* parseContentType(const std::string& text) {
  return g_mime_content_type_parse(g_mime_parser_options_get_default(), text.c_str());
}

// The memory stream copies the bytes, so data may go away afterwards. The wrapper is marked as
// holding unencoded content; the encoding set on the part is applied when the part is written.
void setContent(GMimePart* part, const std::string& data, GMimeContentEncoding encoding) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  g_mime_part_set_content_encoding(part, encoding);
}

// Runs the part's writer into memory and builds a quoted-printable part from the result. A
// writer's error is returned as it is; a part without a writer gets empty content.
Result<GPtr<GMimeObject>> textPart(const Message::part& p) {
  HY_TRY(checkHeader("Content-Type", p.contentType));
  io::StringWriter content;
  if (p.writer) HY_TRY(p.writer(content));
  GPtr<GMimePart> part(g_mime_part_new());
  GPtr<GMimeContentType> type(parseContentType(p.contentType));
  // Replaces a charset that the caller's content type may already name.
  g_mime_content_type_set_parameter(type.get(), "charset", "UTF-8");
  g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type.get());
  setContent(part.get(), content.out, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  // release hands the single reference over to the new pointer, so the count stays the same.
  return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

// The name serves several purposes: its extension chooses the content type, it becomes the name
// and filename parameters, and for an inline file it is also the Content-ID. "logo.png" gives
// image/png and "<logo.png>", which a body refers to as "cid:logo.png".
GPtr<GMimeObject> filePart(const std::string& name, const std::string& content, bool inlined) {
  GPtr<GMimeContentType> type(parseContentType(typeByExtension(name)));
  GPtr<GMimePart> part(g_mime_part_new());
  g_mime_content_type_set_parameter(type.get(), "name", name.c_str());
  g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type.get());
  g_mime_object_set_disposition(GMIME_OBJECT(part.get()), inlined ? "inline" : "attachment");
  g_mime_part_set_filename(part.get(), name.c_str());
  if (inlined) {
    const std::string id = "<" + name + ">";
    g_mime_object_set_header(GMIME_OBJECT(part.get()), "Content-ID", id.c_str(), nullptr);
  }
  setContent(part.get(), content, GMIME_CONTENT_ENCODING_BASE64);
  return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

// Wraps the parts in a multipart of the subtype; one part stands alone.
GPtr<GMimeObject> enclose(std::vector<GPtr<GMimeObject>> parts, const char* subtype) {
  if (parts.empty()) return nullptr;
  if (parts.size() == 1) return std::move(parts.front());
  GPtr<GMimeMultipart> mp(g_mime_multipart_new_with_subtype(subtype));
  // The multipart takes its own reference to each part, so the vector can drop its references on
  // return.
  for (auto& p : parts) g_mime_multipart_add(mp.get(), p.get());
  return GPtr<GMimeObject>(GMIME_OBJECT(mp.release()));
}

// Writes the object's own headers, the empty line and the encoded body, with CR LF line ends. The
// bytes belong to the stream and are copied out before it is released.
std::string writeObject(GMimeObject* obj) {
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  GMimeFormatOptions* fo = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_to_stream(obj, fo, out.get());
  g_mime_format_options_free(fo);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string typeText(GMimeContentType* type) {
  if (type == nullptr) return "";
  // GMime allocates this string for the caller, unlike the parameter and header texts read in
  // treeOf, which stay owned by their objects.
  char* mime = g_mime_content_type_get_mime_type(type);
  std::string text = mime != nullptr ? mime : "";
  g_free(mime);
  return text;
}

std::string orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Copies one MIME object and, by recursion, its children into plain nodes, so the result does not
// depend on the life of the GMime objects. Absent headers and parameters become empty strings.
internal::MimeNode treeOf(GMimeObject* obj) {
  internal::MimeNode node;
  GMimeContentType* type = g_mime_object_get_content_type(obj);
  node.ContentType = typeText(type);
  if (type != nullptr) {
    node.Charset = orEmpty(g_mime_content_type_get_parameter(type, "charset"));
    node.Name = orEmpty(g_mime_content_type_get_parameter(type, "name"));
  }
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj)) {
    node.Disposition = orEmpty(g_mime_content_disposition_get_disposition(d));
    node.Filename = orEmpty(g_mime_content_disposition_get_parameter(d, "filename"));
  }
  node.ContentID = orEmpty(g_mime_object_get_header(obj, "Content-ID"));
  node.TransferEncoding = orEmpty(g_mime_object_get_header(obj, "Content-Transfer-Encoding"));
  if (GMIME_IS_MULTIPART(obj)) {
    auto* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); i++) {
      node.Children.push_back(treeOf(g_mime_multipart_get_part(mp, i)));
    }
  } else if (GMIME_IS_PART(obj)) {
    if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj))) {
      GPtr<GMimeStream> out(g_mime_stream_mem_new());
      // Writing the wrapper out undoes the transfer encoding, so Content holds the bytes as they
      // were before base64 or quoted-printable.
      g_mime_data_wrapper_write_to_stream(w, out.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
      node.Content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
  }
  return node;
}

}  // namespace

Message::Message() { initGMime(); }

std::shared_ptr<Message> NewMessage() { return std::make_shared<Message>(); }

void Message::SetBody(std::string contentType, std::string body) {
  // The records are copied first, because both arguments are moved into the new part below. The
  // writer owns its copy of the body and can therefore run at every composing.
  body_ = body;
  contentType_ = contentType;
  parts_.clear();
  parts_.push_back({std::move(contentType), [body = std::move(body)](io::Writer& w) -> Status {
                      if (auto r = w.Write(body); !r) return Unexpected(*r.err);
                      return Ok();
                    }});
}

void Message::AddAlternative(std::string contentType, std::string body) {
  // Recorded apart from parts_, so a later SetBody drops the part but leaves this entry.
  alternatives_.push_back({body, contentType});
  parts_.push_back({std::move(contentType), [body = std::move(body)](io::Writer& w) -> Status {
                      if (auto r = w.Write(body); !r) return Unexpected(*r.err);
                      return Ok();
                    }});
}

// GetAlternatives does not show such a part: its content exists only while composing.
void Message::AddAlternativeWriter(std::string contentType, PartWriter writer) {
  parts_.push_back({std::move(contentType), std::move(writer)});
}

void Message::Attach(std::string path) {
  attachments_.push_back(path);
  files_.push_back(std::move(path));
}

// Keeps the content in memory, unlike Attach, which keeps only the path. The ID is checked when
// WriteTo runs, not here.
Status Message::Embed(std::string contentID, std::string content) {
  contentIDs_.push_back(contentID);
  embedded_.push_back({std::move(contentID), std::move(content)});
  return Ok();
}

// Encodes at once, so GetHeader returns the encoded form. A value with a line break stays as it is
// and makes WriteTo fail. The name is a case-sensitive key.
void Message::SetHeader(const std::string& name, std::vector<std::string> values) {
  for (auto& v : values) v = internal::EncodeHeaderValue(v);
  header_[name] = std::move(values);
}

void Message::SetHeaders(const Header& headers) {
  for (const auto& [name, values] : headers) SetHeader(name, values);
}

void Message::SetAddressHeader(const std::string& name, const std::string& address,
                               const std::string& displayName) {
  // Stored without EncodeHeaderValue, as FormatNameAddr has already quoted or encoded the display
  // name.
  header_[name] = {FormatAddress(address, displayName)};
}

void Message::SetDateHeader(const std::string& name, std::chrono::system_clock::time_point t) {
  header_[name] = {FormatDate(t)};
}

std::vector<std::string> Message::GetHeader(const std::string& name) const {
  auto it = header_.find(name);
  return it == header_.end() ? std::vector<std::string>{} : it->second;
}

std::string Message::FormatAddress(const std::string& address, const std::string& displayName) const {
  if (displayName.empty()) return address;
  return internal::FormatNameAddr(displayName, address);
}

std::string Message::FormatDate(std::chrono::system_clock::time_point t) const {
  return util::FormatTime(t, util::kRFC1123Z, false);
}

void Message::Reset() {
  header_.clear();
  parts_.clear();
  files_.clear();
  embedded_.clear();
}

Result<int64_t> Message::WriteTo(io::Writer& w) const {
  // The defaults go into a copy, so the message stays unchanged and a later composing gets a fresh
  // Date. The map also puts the headers in name order.
  Header header = header_;
  if (!header.contains("Mime-Version")) header["Mime-Version"] = {"1.0"};
  if (!header.contains("Date")) header["Date"] = {FormatDate(std::chrono::system_clock::now())};

  std::string text;
  for (const auto& [name, values] : header) {
    // Blind copies are checked too: Export hands them to the senders.
    for (const auto& v : values) HY_TRY(checkHeader(name, v));
    // The composer never writes them; Export restores them.
    if (name == "Bcc" || values.empty()) continue;
    // Several values share one line: {"a@x", "b@x"} becomes "a@x, b@x". Export undoes this for
    // "To".
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    text += internal::FoldHeaderLine(name, joined);
  }

  // The body is built from the inside out: the text parts in "alternative", that with the inline
  // files in "related", and that with the attachments in "mixed". Layers without content are left
  // out.
  std::vector<GPtr<GMimeObject>> bodies;
  for (const auto& p : parts_) {
    HY_TRY_ASSIGN(auto obj, textPart(p));
    bodies.push_back(std::move(obj));
  }
  GPtr<GMimeObject> top = enclose(std::move(bodies), "alternative");
  if (!embedded_.empty()) {
    std::vector<GPtr<GMimeObject>> related;
    if (top) related.push_back(std::move(top));
    for (const auto& e : embedded_) {
      HY_TRY(checkHeader("Content-ID", e.name));
      related.push_back(filePart(e.name, e.content, true));
    }
    // Built here rather than by enclose, which would return a lone inline file without its
    // "related" wrapper; "mixed" below is built the same way. top was moved from and is empty
    // until the reset.
    GPtr<GMimeMultipart> mp(g_mime_multipart_new_with_subtype("related"));
    for (auto& p : related) g_mime_multipart_add(mp.get(), p.get());
    top.reset(GMIME_OBJECT(mp.release()));
  }
  if (!files_.empty()) {
    std::vector<GPtr<GMimeObject>> mixed;
    if (top) mixed.push_back(std::move(top));
    for (const auto& path : files_) {
      // The name goes into the part's headers, where a line break would
      // forge headers or parts.
      HY_TRY(checkHeader("Content-Disposition", baseName(path)));
      HY_TRY_ASSIGN(std::string content, readAttachment(path));
      mixed.push_back(filePart(baseName(path), content, false));
    }
    GPtr<GMimeMultipart> mp(g_mime_multipart_new_with_subtype("mixed"));
    for (auto& p : mixed) g_mime_multipart_add(mp.get(), p.get());
    top.reset(GMIME_OBJECT(mp.release()));
  }
  if (top) {
    // The object's Content-Type and other headers continue the block in text, which has no closing
    // empty line yet. Without a body, only that empty line is added.
    text += writeObject(top.get());
  } else {
    text += "\r\n";
  }
  // The one write to w comes last, so that any failure above leaves w untouched.
  auto r = w.Write(text);
  if (!r) return Unexpected(*r.err);
  return static_cast<int64_t>(r.n);
}

// Composes into memory and parses the text again, so the header also holds what composing added,
// such as Content-Type.
Result<ParsedMessage> Message::Export() const {
  io::StringWriter buf;
  HY_TRY(WriteTo(buf));
  HY_TRY_ASSIGN(ParsedMessage parsed, internal::ParseMessage(buf.out));
  // Both entries are created even when the message has no such header; they then hold no values.
  parsed.header["Bcc"] = GetHeader("Bcc");
  parsed.header["To"] = GetHeader("To");
  return parsed;
}

namespace internal {

Result<std::vector<std::string>> ParseAddressList(const std::string& text) {
  initGMime();
  if (util::TrimSpace(text).empty()) return Unexpected(errors::New("mail: no address"));
  // Strict parsing: the lenient mode turns almost any text into an address.
  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
  GPtr<InternetAddressList> list(internet_address_list_parse(options, text.c_str()));
  g_mime_parser_options_free(options);
  if (!list) return Unexpected(Errorf("mail: invalid address list %q", text));
  std::vector<std::string> out;
  // A std::function, because the lambda calls itself for the members of a group, which join the
  // list in place of the group.
  std::function<Status(InternetAddressList*)> collect = [&](InternetAddressList* l) -> Status {
    for (int i = 0; i < internet_address_list_length(l); i++) {
      InternetAddress* a = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_GROUP(a)) {
        HY_TRY(collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a))));
        continue;
      }
      std::string addr = orEmpty(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
      // Refuses an address without a part on either side of the "@": "a@" has at + 1 equal to its
      // size of 2, and "@b" has at equal to 0.
      auto at = addr.find('@');
      if (at == std::string::npos || at == 0 || at + 1 == addr.size()) {
        return Unexpected(Errorf("mail: missing @ in addr-spec %q", addr));
      }
      out.push_back(std::move(addr));
    }
    return Ok();
  };
  HY_TRY(collect(list.get()));
  return out;
}

Result<MimeNode> ParseMimeTree(std::string_view message) {
  initGMime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return Unexpected(errors::New("not a MIME message"));
  // Borrowed from msg, which must stay alive until treeOf has copied the tree.
  GMimeObject* top = g_mime_message_get_mime_part(msg.get());
  if (top == nullptr) return Unexpected(errors::New("MIME message without a body part"));
  return treeOf(top);
}

}  // namespace internal
}  // namespace halyard::mailsender
