/*
 * Reads and writes out-of-memory score files as decimal text. Both writers share one helper and
 * differ in the path alone; the paths come from mutable globals, read at call time.
 */
#include "util/osutils/oom_score.h"

#include <charconv>
#include <string_view>

#include "util/file_info.h"
#include "util/fmt.h"
#include "util/text_helpers.h"

namespace halyard::util::osutils {
namespace {

Status WriteScoreFile(const std::string& path, int score) {
  return WriteFile(path, std::to_string(score), 0644);
}

}  // namespace

Status WriteOOMScoreAdj(int score) { return WriteScoreFile(oomScoreAdjPath, score); }

Status WriteProcessOOMScoreAdj(pid_t pid, int score) {
  return WriteScoreFile(Sprintf("%s/%d/oom_score_adj", procBasePath, pid), score);
}

Result<int> ReadOOMScoreAdj() {
  const std::string& path = oomScoreAdjPath;
  HY_TRY_ASSIGN(std::string text, ReadFile(path));
  // The kernel writes ASCII digits and a line end, so Unicode white space
  // never reaches the trim.
  std::string_view s = TrimSpace(text);
  std::string_view digits = s;
  // std::from_chars takes a minus sign but no plus, so "+5" is parsed from its "5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number followed by other text, such as "12x", stops before the end and is refused; a value
  // too large for int is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Unexpected(Errorf("invalid score %q in %s", s, path));
  }
  return value;
}

}  // namespace halyard::util::osutils
