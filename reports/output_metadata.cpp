/*
 * Reads the metadata file a rendering may leave in its output directory and turns it into mail
 * settings. NewOutputMetadata opens and reads the file, UnmarshalOutputMetadata parses it and
 * picks one of two layouts by the version member, and the decoders check a value's type before
 * storing it. Afterwards image data is padded and attachment names become full paths, for the
 * top-level fields and, in version 2, for the email entries. The first error ends the whole read,
 * so a caller gets complete metadata or none.
 */
#include "reports/output_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "reports/internal/output_metadata.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/text_helpers.h"

namespace halyard::reports {

// The opener can be swapped at run time. A replacement must return a descriptor that
// NewOutputMetadata may read and then close.
std::function<Result<int>(const std::string& path)> osOpen = [](const std::string& path) -> Result<int> {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  return fd;
};

namespace {

using json = nlohmann::ordered_json;

inline constexpr std::string_view kMetadataFile = ".output_metadata.json";

// The reader's complaint about a member of the wrong type, as a decoder
// names it.
Error wrongType(std::string_view key, std::string_view want, const json& got) {
  return errors::New(Sprintf("json: cannot unmarshal %s into field %s of type %s", got.type_name(), key, want));
}

// Each decoder leaves its field alone for null and fails for a wrong type.
Status decode(std::string_view key, const json& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Unexpected(wrongType(key, "string", v));
  out = v.get<std::string>();
  return Ok();
}

Status decode(std::string_view key, const json& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Unexpected(wrongType(key, "bool", v));
  out = v.get<bool>();
  return Ok();
}

Status decode(std::string_view key, const json& v, int64_t& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number_integer()) return Unexpected(wrongType(key, "int64", v));
  out = v.get<int64_t>();
  return Ok();
}

Status decode(std::string_view key, const json& v, std::vector<std::string>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Unexpected(wrongType(key, "[]string", v));
  // Filled aside and moved in at the end, so a bad item leaves out unchanged. Null is accepted for
  // the whole list but not as an item: ["a", null] fails.
  std::vector<std::string> list;
  for (const auto& item : v) {
    if (!item.is_string()) return Unexpected(wrongType(key, "string", item));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Status decode(std::string_view key, const json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Unexpected(wrongType(key, "map[string]string", v));
  std::map<std::string, std::string> m;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return Unexpected(wrongType(key, "string", item));
    m[k] = item.get<std::string>();
  }
  out = std::move(m);
  return Ok();
}

// Entry members are matched as record fields are: letter case aside, the
// later member winning.
Status decodeEmail(const json& v, Email& e) {
  // A null entry still counts: "emails": [null] adds one Email with its defaults, which is enough
  // for IsCustomEmail to answer true.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Unexpected(wrongType("emails", "Email", v));
  for (const auto& [key, member] : v.items()) {
    auto is = [&key](std::string_view name) { return util::EqualFoldASCII(key, name); };
    // Stays Ok for a member name not listed below, so unknown members are ignored.
    Status st = Ok();
    if (is("email_id")) {
      st = decode("email_id", member, e.EmailID);
    } else if (is("subject")) {
      st = decode("subject", member, e.Subject);
    } else if (is("body_html")) {
      st = decode("body_html", member, e.BodyHTML);
    } else if (is("body_text")) {
      st = decode("body_text", member, e.BodyText);
    } else if (is("attachments")) {
      st = decode("attachments", member, e.Attachments);
    } else if (is("images")) {
      st = decode("images", member, e.Images);
    } else if (is("send_report_as_attachment")) {
      st = decode("send_report_as_attachment", member, e.SendReportAsAttachment);
    } else if (is("suppress_scheduled")) {
      st = decode("suppress_scheduled", member, e.SuppressScheduled);
    }
    HY_TRY(st);
  }
  return Ok();
}

// Exactly the integer 2 selects version 2. A missing member, 3, 2.0 or "2" falls to the version 1
// layout, which does not read the version.
bool metadataIsV2(const json& doc) {
  auto it = doc.find("hlx_email_version");
  return it != doc.end() && it->is_number_integer() && it->get<int64_t>() == 2;
}

Status parseV2Format(const json& doc, OutputMetadata& m) {
  HY_TRY(decode("hlx_email_version", doc.at("hlx_email_version"), m.HlxEmailVersion));
  if (auto it = doc.find("emails"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(wrongType("emails", "[]Email", *it));
    for (const auto& entry : *it) {
      Email e;
      HY_TRY(decodeEmail(entry, e));
      m.Emails.push_back(std::move(e));
    }
  }
  if (auto it = doc.find("hlx_output_files"); it != doc.end()) HY_TRY(decode("hlx_output_files", *it, m.HlxOutputFiles));
  return Ok();
}

Status parseV1Format(const json& doc, OutputMetadata& m) {
  // Gives null for an absent key, so the field keeps its default. Keys must match exactly here,
  // letter case included, unlike in an email entry.
  auto member = [&doc](std::string_view key) -> const json* {
    auto it = doc.find(std::string(key));
    return it == doc.end() ? nullptr : &*it;
  };
  if (auto* v = member("hlx_email_subject")) HY_TRY(decode("hlx_email_subject", *v, m.HlxEmailSubject));
  if (auto* v = member("hlx_email_body_html")) HY_TRY(decode("hlx_email_body_html", *v, m.HlxEmailBodyHTML));
  if (auto* v = member("hlx_email_body_text")) HY_TRY(decode("hlx_email_body_text", *v, m.HlxEmailBodyText));
  if (auto* v = member("hlx_email_attachments")) HY_TRY(decode("hlx_email_attachments", *v, m.HlxEmailAttachments));
  if (auto* v = member("hlx_email_images")) HY_TRY(decode("hlx_email_images", *v, m.HlxEmailImages));
  if (auto* v = member("hlx_email_suppress_report_attachment")) {
    HY_TRY(decode("hlx_email_suppress_report_attachment", *v, m.HlxEmailSuppressReportAttachment));
  }
  if (auto* v = member("hlx_email_suppress_scheduled")) {
    HY_TRY(decode("hlx_email_suppress_scheduled", *v, m.HlxEmailSuppressScheduled));
  }
  if (auto* v = member("hlx_output_files")) HY_TRY(decode("hlx_output_files", *v, m.HlxOutputFiles));
  return Ok();
}

void padImages(std::map<std::string, std::string>& images) {
  for (auto& [id, value] : images) value = padBase64(value);
}

}  // namespace

// The pad is picked by the length modulo 4 and brings the result to a multiple of 4: "QUI" (3)
// gains "=", "QQ" (2) gains "==", and a value of length 4 or 8, padded or not, stays as it is.
std::string padBase64(const std::string& value) {
  static constexpr std::string_view pads[] = {"", "===", "==", "="};
  return value + std::string(pads[value.size() % 4]);
}

// Gives one full path per name, in the same order, or fails at the first name refused. With dir
// "/out/7", "a/../b.csv" becomes "/out/7/b.csv", while "../8/x.csv" becomes "/out/8/x.csv" and is
// refused.
Result<std::vector<std::string>> resolveAttachments(const std::vector<std::string>& attachments,
                                                    const std::string& dir) {
  std::vector<std::string> out;
  const std::string root = util::CleanPath(dir);
  for (const std::string& name : attachments) {
    const Error outside = errors::New(Sprintf("attachment is not in the output directory: %s", name));
    const std::string path = util::CleanPath(root + "/" + name);
    // The slash matters: without it "/out/71/x" would pass as lying under "/out/7". An empty name
    // cleans to root itself and is refused here too.
    if (!path.starts_with(root + "/")) return Unexpected(outside);
    // Every step below the directory is looked at itself, so a link on the
    // way (or at the end) is refused rather than followed.
    std::string at = root;
    struct stat st {};
    // For "img/a.png" the loop looks at root/img and then at root/img/a.png. st ends up describing
    // the last step, which the directory check after the loop relies on.
    for (std::string_view rest = std::string_view(path).substr(root.size() + 1); !rest.empty();) {
      const auto slash = rest.find('/');
      at += "/" + std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // lstat describes a link itself, where stat would describe its target. A missing file gets
      // the same error as a link.
      if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return Unexpected(outside);
      if (!rest.empty() && !S_ISDIR(st.st_mode)) return Unexpected(outside);
    }
    if (S_ISDIR(st.st_mode)) return Unexpected(errors::New(Sprintf("attachment cannot be a directory: %s", name)));
    out.push_back(path);
  }
  return out;
}

bool OutputMetadata::IsCustomEmail() const {
  if (HlxEmailVersion == 2 && !Emails.empty()) return true;
  return !HlxEmailSubject.empty() || !HlxEmailBodyHTML.empty() || !HlxEmailBodyText.empty() ||
         !HlxEmailAttachments.empty() || !HlxEmailImages.empty() || HlxEmailSuppressReportAttachment ||
         HlxEmailSuppressScheduled;
}

Result<OutputMetadata> UnmarshalOutputMetadata(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
  if (!doc.is_object()) return Unexpected(wrongType("", "OutputMetadata", doc));
  OutputMetadata m;
  if (metadataIsV2(doc)) {
    HY_TRY(parseV2Format(doc, m));
  } else {
    HY_TRY(parseV1Format(doc, m));
  }
  return m;
}

Result<OutputMetadata> NewOutputMetadata(const std::string& outputDir) {
  const std::string path = util::JoinPath(outputDir, std::string(kMetadataFile));
  auto fd = osOpen(path);
  if (!fd) {
    // A missing file is not an error and yields default metadata; another open failure, such as
    // denied permission, is returned.
    if (util::IsNotExist(fd.error())) return OutputMetadata{};
    return Unexpected(fd.error());
  }
  auto text = util::ReadAll(*fd, path);
  ::close(*fd);
  // Checked after the close, so a failed read does not leak the descriptor.
  HY_TRY(text);
  HY_TRY_ASSIGN(OutputMetadata m, UnmarshalOutputMetadata(*text));
  padImages(m.HlxEmailImages);
  // Names are resolved here and not in UnmarshalOutputMetadata, since this needs outputDir and
  // looks at the file system; metadata parsed from text alone keeps the names as written.
  HY_TRY_ASSIGN(m.HlxEmailAttachments, resolveAttachments(m.HlxEmailAttachments, outputDir));
  if (m.HlxEmailVersion == 2) {
    for (Email& e : m.Emails) {
      padImages(e.Images);
      HY_TRY_ASSIGN(e.Attachments, resolveAttachments(e.Attachments, outputDir));
    }
  }
  return m;
}

}  // namespace halyard::reports
