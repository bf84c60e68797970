// The dependency lock of an R bundle that carries only its manifest's
// package list: the lock file and one DESCRIPTION per package, built in a
// working directory held open from its creation and published with one
// rename beside it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "manifest/manifest.h"
#include "util/errors.h"

namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::builders::r {

// Fields in order, each a name and its text.
using Paragraph = std::vector<std::pair<std::string, std::string>>;

// "Name: value" lines; a line feed inside a value continues on a line
// starting with a blank, an empty line inside it becomes " .".
std::string FormatParagraph(const Paragraph& p);
// Paragraphs separated by one empty line.
std::string FormatParagraphs(const std::vector<Paragraph>& ps);

// The preamble, then one paragraph per package in key order.
[[nodiscard]] Result<std::vector<Paragraph>> BuildStowawayLock(const manifest::Manifest& m);
// The "Repos" value: "name=url" items, a name's later URLs as "name_2", ...
[[nodiscard]] Result<std::string> StowawayRepos(const manifest::Manifest& m);
// Each package's DESCRIPTION fields in name order, by package key.
std::map<std::string, Paragraph> BuildPackageDescriptions(const manifest::Manifest& m);

// Creates or truncates name beneath the directory open as dirfd, never
// through a link, and writes the paragraphs.
[[nodiscard]] Status WriteStowawayLock(int dirfd, const std::string& name, const std::vector<Paragraph>& ps);
// One file per key beneath the directory open as dirfd (display names it);
// a key that is not a plain file name is refused, and the first failure
// stops the writing.
[[nodiscard]] Status WritePackageDescriptions(int dirfd, const std::string& display,
                                              const std::map<std::string, Paragraph>& descriptions);

// Runs on the finished working directory, reached only through its
// descriptor (the path is for messages), before it is published.
using ConvertCallback = std::function<Status(int workingDirFd, const std::string& workingDir)>;

// Makes lockDir from m's packages; fails before writing anything when
// lockDir exists. debug and callback may be null.
[[nodiscard]] Status QualifiedManifestToStowaway(const zqlog::DebugLogger* debug, const manifest::Manifest& m,
                                                 const std::string& lockDir, const ConvertCallback& callback);

}  // namespace halyard::builders::r
