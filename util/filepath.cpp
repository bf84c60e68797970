/*
 * Cleans, joins and splits slash-separated paths by their text alone, apart from AbsPath, which
 * also asks the system for the working directory. CleanPath does the real work: JoinPath, DirPath
 * and AbsPath build a raw path and hand it over, so their results follow its rules. BasePath only
 * trims a view and leaves dots as they are.
 */
#include "util/filepath.h"

#include <unistd.h>

#include <cerrno>

#include "util/file_info.h"

namespace halyard::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // out serves as a stack of elements. Dropping one removes its characters and then the slash
      // before it, so "/a/b" becomes "/a". The floor at dotdot protects the root slash and any
      // leading ".." already kept.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') {
          out.pop_back();
        }
        if (out.size() > dotdot && out.back() == '/') {
          out.pop_back();
        }
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return "/";
  }
  if (auto i = path.rfind('/'); i != std::string_view::npos) {
    path.remove_prefix(i + 1);
  }
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  auto i = path.rfind('/');
  if (i == std::string_view::npos) {
    return ".";
  }
  // The slash stays in the substring so that "/a" passes "/" on; an empty string would clean to
  // ".".
  return CleanPath(path.substr(0, i + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') {
    return CleanPath(path);
  }
  std::string cwd(256, '\0');
  // ERANGE means the buffer was too small, so it doubles and retries; other errors are returned.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return Unexpected(NewPathError("getwd", "", errno));
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return JoinPath(cwd, path);
}

}  // namespace halyard::util
