/*
 * Reads the metadata file a render may leave in its output directory, decodes it into an
 * OutputMetadata, and checks that what it names can be used. NewOutputMetadata opens the file and
 * hands the text to UnmarshalJSON, which picks one of two layouts by the version member and fills
 * the fields through the overloaded decode functions. Validate is a separate later step: it tests
 * images as base64 and resolves listed paths against the output directory. Decoding stops at the
 * first error, whereas validation logs each problem it finds and then returns one general error.
 */
#include "scrivel-driver/outputmetadata/output_metadata.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "util/encoding.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::scriveldriver::outputmetadata {

namespace {

using nlohmann::json;

constexpr std::string_view kFileName = ".output_metadata.json";

// The default covers signed, unsigned and floating values alike, so the messages do not tell them
// apart.
std::string typeName(const json& j) {
  switch (j.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// want is the type name to print, chosen by the calling decoder. The value 5 for hlx_output_files
// gives "json: cannot unmarshal number into field hlx_output_files of type []string".
Error mismatch(const json& j, std::string_view want, std::string_view member) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", typeName(j), member, want);
}

// Each decoder leaves the field unchanged for a JSON null, as the report
// side's reader does.
Status decode(const json& j, std::string_view member, std::string& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Unexpected(mismatch(j, "string", member));
  out = j.get<std::string>();
  return Ok();
}

Status decode(const json& j, std::string_view member, bool& out) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Unexpected(mismatch(j, "bool", member));
  out = j.get<bool>();
  return Ok();
}

Status decode(const json& j, std::string_view member, int64_t& out) {
  if (j.is_null()) return Ok();
  // Looks at how the number is written, not at its value: 2 is accepted, while 2.0 is parsed as
  // floating point and refused.
  if (!j.is_number_integer()) return Unexpected(mismatch(j, "int", member));
  out = j.get<int64_t>();
  return Ok();
}

Status decode(const json& j, std::string_view member, std::vector<std::string>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Unexpected(mismatch(j, "[]string", member));
  // Cleared only once the value is known to be an array, so null or a wrong type leaves the
  // earlier content.
  out.clear();
  for (const json& e : j) {
    // A null is accepted in place of the whole list but not inside it: ["a", null] is an error.
    // The entries stored so far do not matter then, since fromValue drops the half-filled object.
    if (!e.is_string()) return Unexpected(mismatch(e, "string", member));
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

Status decode(const json& j, std::string_view member, std::map<std::string, std::string>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Unexpected(mismatch(j, "map[string]string", member));
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return Unexpected(mismatch(v, "string", member));
    out[k] = v.get<std::string>();
  }
  return Ok();
}

// Folds byte by byte, so characters of several bytes must match exactly. The casts are needed
// because std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A mail's member by name: the exact name first, else one equal without
// regard to case.
const json* emailMember(const json& obj, std::string_view name) {
  // The result points into obj and lives only as long as it does. If several spellings differ only
  // in case, the first in key order wins, so "SUBJECT" is taken before "Subject".
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A member that is absent leaves the field at its default. Errors carry the expected name, not the
// spelling found in the mail.
template <class T>
Status decodeEmailField(const json& obj, std::string_view name, T& out) {
  const json* m = emailMember(obj, name);
  return m == nullptr ? Ok() : decode(*m, name, out);
}

// A null entry still yields an Email with default values, so positions in the list match those in
// the JSON and the emails[1] of a validation message points to the right mail.
Status decode(const json& j, std::string_view member, std::vector<Email>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Unexpected(mismatch(j, "[]Email", member));
  out.clear();
  for (const json& e : j) {
    Email mail;
    if (!e.is_null()) {
      if (!e.is_object()) return Unexpected(mismatch(e, "Email", member));
      HY_TRY(decodeEmailField(e, "email_id", mail.EmailID));
      HY_TRY(decodeEmailField(e, "subject", mail.Subject));
      HY_TRY(decodeEmailField(e, "body_html", mail.BodyHTML));
      HY_TRY(decodeEmailField(e, "body_text", mail.BodyText));
      HY_TRY(decodeEmailField(e, "attachments", mail.Attachments));
      HY_TRY(decodeEmailField(e, "images", mail.Images));
      HY_TRY(decodeEmailField(e, "send_report_as_attachment", mail.SendReportAsAttachment));
      HY_TRY(decodeEmailField(e, "suppress_scheduled", mail.SuppressScheduled));
    }
    out.push_back(std::move(mail));
  }
  return Ok();
}

// Unlike the members of a mail, top-level names must match exactly. The template stands below the
// decode overloads so that name lookup finds the one for Email lists as well.
template <class T>
Status decodeMember(const json& obj, std::string_view name, T& out) {
  auto it = obj.find(name);
  return it == obj.end() ? Ok() : decode(*it, name, out);
}

// Only the integer 2 selects the newer layout. The string "2", the number 2.0 or a 3 falls back to
// the older one.
bool metadataIsV2(const json& obj) {
  auto it = obj.find("hlx_email_version");
  return it != obj.end() && it->is_number_integer() && it->get<int64_t>() == 2;
}

// The layouts do not mix. With version 2 the single-mail members are neither read nor
// type-checked, and without it an emails list is ignored and HlxEmailVersion keeps its default.
// Both layouts share hlx_output_files.
Status decodeObject(const json& obj, OutputMetadata& m) {
  if (metadataIsV2(obj)) {
    HY_TRY(decodeMember(obj, "hlx_email_version", m.HlxEmailVersion));
    HY_TRY(decodeMember(obj, "emails", m.Emails));
    return decodeMember(obj, "hlx_output_files", m.HlxOutputFiles);
  }
  HY_TRY(decodeMember(obj, "hlx_email_subject", m.HlxEmailSubject));
  HY_TRY(decodeMember(obj, "hlx_email_body_html", m.HlxEmailBodyHTML));
  HY_TRY(decodeMember(obj, "hlx_email_body_text", m.HlxEmailBodyText));
  HY_TRY(decodeMember(obj, "hlx_email_attachments", m.HlxEmailAttachments));
  HY_TRY(decodeMember(obj, "hlx_email_images", m.HlxEmailImages));
  HY_TRY(decodeMember(obj, "hlx_email_suppress_report_attachment", m.HlxEmailSuppressReportAttachment));
  HY_TRY(decodeMember(obj, "hlx_email_suppress_scheduled", m.HlxEmailSuppressScheduled));
  return decodeMember(obj, "hlx_output_files", m.HlxOutputFiles);
}

Result<OutputMetadata> fromValue(const json& j) {
  OutputMetadata m;
  // A document that is just null counts as metadata with nothing set, while a list or a plain
  // value is an error.
  if (j.is_null()) return m;
  if (!j.is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type map[string]json.RawMessage", typeName(j)));
  }
  HY_TRY(decodeObject(j, m));
  return m;
}

// The first JSON value of text; what follows it is not read.
Result<json> firstValue(std::string_view text) {
  // Extraction from a stream stops after one value, whereas json::parse would refuse trailing
  // text. Empty input still throws and becomes an error.
  std::istringstream in{std::string(text)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
  return j;
}

// "a/b" gives two parts and "." gives none, but an empty string gives one empty part, which
// relPath has to allow for.
std::vector<std::string> splitSlash(std::string_view p) {
  std::vector<std::string> out;
  if (p == ".") return out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t s = p.find('/', start);
    if (s == std::string_view::npos) s = p.size();
    out.emplace_back(p.substr(start, s - start));
    start = s + 1;
  }
  return out;
}

// target relative to base, both cleaned, lexically.
Result<std::string> relPath(const std::string& basepath, const std::string& targpath) {
  std::string base = util::CleanPath(basepath);
  std::string targ = util::CleanPath(targpath);
  if (targ == base) return std::string(".");
  bool baseAbs = base.starts_with('/');
  // A relative and an absolute path cannot be compared without knowing the working directory.
  if (baseAbs != targ.starts_with('/')) {
    return Unexpected(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
  }
  std::vector<std::string> b = splitSlash(baseAbs ? base.substr(1) : base);
  std::vector<std::string> t = splitSlash(baseAbs ? targ.substr(1) : targ);
  // "/" without its slash is empty and splits into one empty part. Left in, that part would add a
  // ".." and turn "/a" relative to "/" into "../a".
  if (base == "/") b.clear();
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  std::string out;
  // Each base part beyond the common prefix costs one step up: from "out/x" to "out/y/z" only
  // "out" is shared, which gives "../y/z".
  for (size_t k = i; k < b.size(); ++k) {
    // A ".." left in the base cannot be stepped back out of by text alone, because the name of the
    // directory it left is unknown.
    if (b[k] == "..") return Unexpected(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
    out += out.empty() ? ".." : "/..";
  }
  for (size_t k = i; k < t.size(); ++k) out += (out.empty() ? "" : "/") + t[k];
  return out.empty() ? std::string(".") : out;
}

bool isSymlink(const util::FileInfo& fi) { return (fi.mode.bits() & util::FileMode::Symlink) != 0; }

// Goes on after a bad item so that one run logs them all. The padded text is used only as a test
// here, and the map keeps its values as given.
bool validateBase64StringMap(const LogFunc& log, const std::map<std::string, std::string>& images,
                             std::string_view field) {
  bool valid = true;
  for (const auto& [key, value] : images) {
    if (Result<std::string> padded = PadBase64String(value); !padded) {
      log(Sprintf("Field %s: invalid item %s: %s", field, key, padded.error()));
      valid = false;
    }
  }
  return valid;
}

// Logs each refused path and continues; the resolved form is dropped, so the metadata keeps the
// paths as written.
bool validateLocalPaths(const LogFunc& log, const std::string& outputDir, const std::vector<std::string>& paths,
                        std::string_view field) {
  bool valid = true;
  for (const std::string& p : paths) {
    if (Result<std::string> rel = ResolveLocalPath(outputDir, p); !rel) {
      log(Sprintf("Field %s: invalid file %s: %s", field, p, rel.error()));
      valid = false;
    }
  }
  return valid;
}

}  // namespace

Result<OutputMetadata> UnmarshalJSON(std::string_view raw) {
  HY_TRY_ASSIGN(json j, firstValue(raw));
  return fromValue(j);
}

Result<Found> NewOutputMetadata(const std::string& outputDir) {
  std::string path = util::JoinPath(outputDir, kFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once, because later calls may overwrite it. A missing file is a normal
    // result, Found{}, while other failures to open are errors.
    int err = errno;
    if (err == ENOENT) return Found{};
    return Unexpected(Errorf("Error opening %s: %w", kFileName, util::NewPathError("open", path, err)));
  }
  Result<std::string> text = util::ReadAll(fd, path);
  ::close(fd);
  if (!text) return Unexpected(Errorf("Error parsing JSON from %s: %w", kFileName, text.error()));
  Result<OutputMetadata> m = UnmarshalJSON(*text);
  if (!m) return Unexpected(Errorf("Error parsing JSON from %s: %w", kFileName, m.error()));
  return Found{true, std::move(*m)};
}

Result<std::string> PadBase64String(std::string_view text) {
  std::string stripped;
  for (char c : text) {
    if (c != '\r' && c != '\n') stripped += c;
  }
  // The length counts line breaks as well. A text whose length is no multiple of four is decoded
  // without them and encoded anew, so "QQ" comes back as "QQ==".
  if (text.size() % 4 != 0) {
    HY_TRY_ASSIGN(std::string bytes, util::Base64Decode(stripped, util::Base64Alphabet::kStandard, false));
    return util::Base64Encode(bytes);
  }
  // Decoded only to prove that it is valid; the caller gets its text back unchanged, line breaks
  // included.
  HY_TRY(util::Base64Decode(stripped));
  return std::string(text);
}

// Decides by text first and then on disk, so a path leading outside is refused before anything is
// looked up. The result is the cleaned path relative to outputDir: "a/../b.pdf" gives "b.pdf", and
// the directory "a" is not examined.
Result<std::string> ResolveLocalPath(const std::string& outputDir, const std::string& path) {
  // Has to come before the join, which would otherwise place "/x/y" below the output directory and
  // hide that it was absolute.
  if (path.starts_with('/')) return Unexpected(errors::New("path cannot be absolute"));
  std::string target = util::JoinPath(outputDir, path);
  HY_TRY_ASSIGN(std::string rel, relPath(outputDir, target));
  // With "_output" as directory, "../doc.kvd" joins to "doc.kvd" and comes back as "../doc.kvd",
  // which is refused. A file named "..x" passes, as only a whole ".." part counts.
  if (rel == ".." || rel.starts_with("../") || rel.starts_with('/')) {
    return Unexpected(errors::New("path must be under output directory"));
  }
  std::string walked = outputDir;
  // A single-element path checks the output directory itself, as ".".
  std::vector<std::string> components = splitSlash(util::DirPath(rel));
  if (components.empty()) components.push_back(".");
  // For "a/b/c.pdf" this examines a and then a/b below the output directory; the file itself is
  // left to the checks after the loop.
  for (const std::string& component : components) {
    walked = util::JoinPath(walked, component);
    // Lstat describes a link itself. A call that follows links would report the target, and the
    // link test below could not match.
    Result<util::FileInfo> fi = util::Lstat(walked);
    if (!fi) {
      if (util::IsNotExist(fi.error())) return Unexpected(Errorf("path component does not exist: %s", component));
      return Unexpected(Errorf("cannot validate path component: %s", component));
    }
    if (isSymlink(*fi)) return Unexpected(Errorf("path cannot contain a symlink: %s", component));
    if (!fi->IsDir()) return Unexpected(Errorf("path component is not a directory: %s", component));
  }
  Result<util::FileInfo> fi = util::Lstat(target);
  if (!fi) {
    if (util::IsNotExist(fi.error())) return Unexpected(errors::New("does not exist"));
    return Unexpected(Errorf("could not inspect file: %w", fi.error()));
  }
  if (isSymlink(*fi)) return Unexpected(errors::New("cannot be a symlink"));
  if (fi->IsDir()) return Unexpected(errors::New("cannot be a directory"));
  return rel;
}

// Writes details to log and returns only a general error, so the caller's log is the one place
// that tells which entry was refused.
Status Validate(const LogFunc& log, const std::string& outputDir, const OutputMetadata& m) {
  log("Validating output metadata...");
  bool valid = validateBase64StringMap(log, m.HlxEmailImages, "hlx_email_images");
  // The call stands to the left of && so that it runs even after an earlier failure. With the
  // operands swapped, short-circuiting would skip it and its messages would be lost.
  valid = validateLocalPaths(log, outputDir, m.HlxEmailAttachments, "hlx_email_attachments") && valid;
  valid = validateLocalPaths(log, outputDir, m.HlxOutputFiles, "hlx_output_files") && valid;
  if (m.HlxEmailVersion == 2) {
    for (size_t i = 0; i < m.Emails.size(); ++i) {
      // The index becomes part of the field name, so a bad image in the second mail is logged
      // under "emails[1].images".
      std::string prefix = Sprintf("emails[%d]", static_cast<int64_t>(i));
      valid = validateBase64StringMap(log, m.Emails[i].Images, prefix + ".images") && valid;
      valid = validateLocalPaths(log, outputDir, m.Emails[i].Attachments, prefix + ".attachments") && valid;
    }
  }
  if (!valid) return Unexpected(errors::New("Failed to validate output metadata"));
  log("Successfully validated output metadata");
  return Ok();
}

}  // namespace halyard::scriveldriver::outputmetadata
