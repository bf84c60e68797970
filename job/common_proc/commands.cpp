/*
 * Turns structured values into command-line words and back into shell text. Both
 * MountsToSandboxArgs overloads feed appendMount, which checks a pair of paths before adding its
 * flag, and they stop at the first mount refused. ParseSupervisorArguments splits a command into
 * words, and UnparseCommand does the reverse by quoting.
 */
#include "job/common_proc/commands.h"

#include "util/fmt.h"
#include "util/shell_words.h"

namespace halyard::job::common_proc {

namespace {

// Both paths are checked before args is touched, so a refusal never leaves a lone "-M" behind.
Status appendMount(std::vector<std::string>& args, const std::string& src, const std::string& dst, bool readOnly) {
  for (const std::string* p : {&src, &dst}) {
    if (p->find_first_of(":\n\r") != std::string::npos)
      return Unexpected(Errorf("cannot mount %q: a sandbox mount path cannot hold ':' or a line break", *p));
  }
  args.push_back("-M");
  args.push_back(src + ":" + dst + (readOnly ? ":ro" : ""));
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> MountsToSandboxArgs(const std::vector<launcher::Mount>& mounts) {
  std::vector<std::string> args;
  for (const launcher::Mount& m : mounts) HY_TRY(appendMount(args, m.Src(), m.Dst(), m.ReadOnly));
  return args;
}

Result<std::vector<std::string>> MountsToSandboxArgs(const mounts::MountManager& mounts) {
  std::vector<std::string> args;
  // This mount type records Writable, the opposite of the flag appendMount takes.
  for (const mounts::mount& m : mounts.Get()) HY_TRY(appendMount(args, m.From, m.To, !m.Writable));
  return args;
}

Result<std::vector<std::string>> ParseSupervisorArguments(std::string_view supervisor) {
  if (supervisor.empty()) return std::vector<std::string>{};
  HY_TRY_ASSIGN(auto words, util::SplitShellWords(supervisor));
  if (words.empty()) return words;
  if (!words[0].starts_with('/'))
    return Unexpected(Errorf("supervisor command '%s' is not an absolute path", words[0]));
  return words;
}

std::string UnparseCommand(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& a = args[i];
    // An empty word counts as not plain and comes out as '', since otherwise it would vanish from
    // the line.
    bool plain = !a.empty();
    for (unsigned char c : a) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == '_' || c == '.');
    }
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace halyard::job::common_proc
