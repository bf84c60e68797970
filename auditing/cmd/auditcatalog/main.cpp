// auditcatalog: renders the audit event catalogue through a template, for
// the documentation of the audit log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <fstream>
#include <string>
#include <vector>

#include "auditing/cmd/auditcatalog/catalog.h"
#include "flag/flag.h"
#include "util/fmt.h"

namespace halyard::auditcatalog {
namespace {

// Diagnostics carry no time prefix: the tool runs from build scripts.
int fail(const std::string& message) {
  // Adds the line end itself, so messages come without one. Returning 1 lets callers report and
  // exit in a single statement.
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Asking for help counts as success; any other parse error gives 2, distinct from the 1 of fail.
int parseStatus(const Status& st) { return errors::Is(st.error(), flag::ErrHelp) ? 0 : 2; }

int renderCommand(const std::string& program, const std::vector<std::string>& args) {
  const std::string name = program + " render";
  flag::FlagSet set(name, flag::ErrorHandling::kContinueOnError);
  std::string output;
  set.StringVar(&output, "o", "-", "Where the output is written; use '-' for STDOUT.");
  set.SetUsage([name](const flag::FlagSet&) {
    return Sprintf("Usage: %s [-o OUTPUT-FILE] TEMPLATE-FILE\nInject auditing events catalog into a template file.\n",
                   name);
  });
  if (Status st = set.Parse(args); !st) return parseStatus(st);
  if (set.Args().size() != 1) return fail("Error: Specify exactly one markdown template.");
  const std::string templatePath = set.Args()[0];
  if (output == "-") {
    Status st = render(std::cout, templatePath);
    // Flushing before the error check puts any partial output ahead of the message on standard
    // error.
    std::cout.flush();
    if (!st) return fail(Sprintf("Error: Unable to render: %v", st.error()));
    return 0;
  }
  // This call creates or empties the file and leaves the reason in errno for the message. It
  // happens before the template is read, so a failed render still leaves an empty or partly
  // written file.
  int fd = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Sprintf("Error: Unable to open output file: open %s: %s", output, std::strerror(errno)));
  ::close(fd);
  // Opening with in and out neither creates nor truncates, so it relies on the file made just
  // above.
  std::ofstream out(output, std::ios::binary | std::ios::in | std::ios::out);
  Status st = render(out, templatePath);
  // Closing before the status check gets partial output into the file even when rendering failed.
  out.close();
  if (!st) return fail(Sprintf("Error: Unable to render: %v", st.error()));
  return 0;
}

int run(int argc, char** argv) {
  const std::string program = argv[0];
  flag::FlagSet top(program, flag::ErrorHandling::kContinueOnError);
  top.SetUsage([program](const flag::FlagSet&) {
    return Sprintf(
        "Usage: %s [OPTION] [COMMAND] [COMMAND-ARGS]\n\nCommands:\n render    Render configuration information into a "
        "template.\n\nFor command-specific help, use the command with `-h`. (example: %s render -h)\n",
        program, program);
  });
  // Parsing stops at the first argument that is not an option, so in "render -o x t" the "-o" is
  // left for renderCommand.
  if (Status st = top.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) return parseStatus(st);
  const std::vector<std::string>& args = top.Args();
  if (args.empty()) return fail("Error: Need a command; 'render' being the only one available at the moment.");
  if (args[0] != "render") return fail(Sprintf("Error: Unknown command: %s", args[0]));
  return renderCommand(program, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace
}  // namespace halyard::auditcatalog

int main(int argc, char** argv) { return halyard::auditcatalog::run(argc, argv); }
