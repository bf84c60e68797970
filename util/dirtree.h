// Directory-tree operations that know about Unix owners: copying trees with
// their owners and modes, walking children-first, creating owned directories
// and removing trees. Plain functions; they return errors and never log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"
#include "util/file_info.h"

namespace halyard::util {

// Returned by a walk callback to leave out a directory's contents; a walk that
// ends with it succeeds.
extern const Error ErrSkipDir;

// A walk callback: the entry's path, its information (nullptr when its status
// could not be read) and the failure met on the way to it (nullptr when none).
using WalkFunc = std::function<Status(const std::string& path, const FileInfo* info, const Error* err)>;

// Asked for every directory of a post-order walk whether to descend; any error
// result keeps the walk out of it. list_err is the directory's listing failure.
using DescendPredicate = std::function<Status(const std::string& path, const FileInfo& info, const Error* list_err)>;

// Walks root in lexical order, each directory before its contents, without
// following symbolic links. ErrSkipDir from a directory skips its contents,
// from a file the rest of its directory. The first other error ends the walk.
[[nodiscard]] Status Walk(std::string_view root, const WalkFunc& fn);

// Walks root children-first: every directory is reported after its contents.
// Directories the predicate declines, or that cannot be listed, are reported
// without their contents. Returns ctx's error as soon as it is done.
[[nodiscard]] Status WalkPostorder(const Context& ctx, std::string_view root, const DescendPredicate& predicate,
                                   const WalkFunc& fn);

// WalkPostorder that reports, but does not enter, directories n levels below
// root; levels are counted in '/' characters, so a trailing '/' on root
// shifts the limit by one.
[[nodiscard]] Status WalkDepth(const Context& ctx, std::string_view root, int n, const WalkFunc& fn);

// Copies source (not followed when it is a link) to target with owners and
// modes: directories merge into existing ones, files are truncated, links are
// recreated with the same text. Pipes, sockets and devices are refused.
// Times are not copied; a failed copy leaves what it already made.
[[nodiscard]] Status CopyTree(std::string_view source, std::string_view target);

// Copies one regular file's contents (source followed when it is a link). A
// new target gets source's mode less the umask; an existing one keeps its own.
[[nodiscard]] Status CopyFile(std::string_view source, std::string_view target);

// Creates one directory with perm (less the umask) and gives it to the user
// and group named; when that fails the directory stays. An existing path
// fails with "file exists".
[[nodiscard]] Status Mkdir(std::string_view dirpath, FileMode perm, std::string_view owner, std::string_view group);

// Creates dirpath and its missing parents, each by Mkdir. Existing
// directories are left unchanged; an existing non-directory fails with
// "not a directory".
[[nodiscard]] Status MkdirAll(std::string_view dirpath, FileMode perm, std::string_view owner, std::string_view group);

// Removes path and everything below it without following links; a missing
// path succeeds. Refuses the empty path and every path that cleans to "/",
// and paths ending in "." or "..".
[[nodiscard]] Status RemoveAll(std::string_view path);

// Removes name inside the directory open as dirfd, and everything below
// it, without following links; a missing name succeeds. display names it
// in errors.
[[nodiscard]] Status RemoveAllAt(int dirfd, std::string_view name, std::string_view display);

// Creates name (mode 0666 less the umask) or truncates it to length 0.
[[nodiscard]] Status CreateEmptyFile(std::string_view name);

// Whether path exists, following links: a missing path (or a dangling link)
// is false without error; other status failures are returned.
[[nodiscard]] Result<bool> FileExists(std::string_view path);

}  // namespace halyard::util
