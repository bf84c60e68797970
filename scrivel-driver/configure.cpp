/*
 * Binds each option to a field of one Configuration, parses the arguments once, and then applies
 * the checks a flag parser cannot make. Help and parse failures leave as an ExitCodeError, which
 * main turns into an exit status without logging it, while the later checks leave as plain errors
 * that main logs before it returns 1. The verbose flag and the single target file pass through
 * locals, because one only switches the debug logger and the other becomes an entry of a list.
 */
#include "scrivel-driver/configure.h"

#include "flag/flag.h"
#include "util/fmt.h"
#include "util/io.h"

namespace halyard::scriveldriver {

std::string ExitCodeError::Message() const { return Sprintf("exit code: %d", code_); }

Error NewExitCodeError(int code) { return errors::Make<ExitCodeError>(code); }

const ExitCodeError* AsExitCode(const Error& err) { return errors::As<ExitCodeError>(err); }

Result<Configuration> Configure(Logger&, Logger& debug, std::string_view program,
                                const std::vector<std::string>& args) {
  Configuration c;
  bool verbose = false;
  std::string file;
  flag::FlagSet fs{std::string(program), flag::ErrorHandling::kContinueOnError};
  fs.SetUsage([name = std::string(program)](const flag::FlagSet& set) {
    return Sprintf("Usage: %s <args>\n", name) + "\nOrvane Halyard Scrivel driver.\n" + "\nOptions:\n" +
           set.DefaultsText();
  });
  fs.StringVar(&c.ScrivelBinary, "q", "scrivel", "Path to Scrivel.");
  fs.StringVar(&c.RBinary, "r", "", "Path to R.");
  fs.StringVar(&c.RVersion, "rv", "", "Expected R version.");
  fs.StringVar(&c.RPackageManager, "r-package-manager", "stowaway", "Use the named R package manager.");
  fs.StringVar(&c.PythonEnvironmentManager, "py-env-manager", "venv", "Use the named Python environment manager.");
  fs.StringVar(&c.PythonBinary, "p", "", "Path to Python.");
  fs.StringVar(&c.PythonVersion, "pv", "", "Expected Python version.");
  fs.BoolVar(&c.InPlace, "i", false, "Render in-place.");
  fs.StringVar(&c.OutputDir, "o", "", "The target output directory.");
  fs.StringVar(&file, "f", "", "The target file when rendering.");
  fs.BoolVar(&verbose, "v", false, "Verbose output.");
  fs.StringVar(&c.HalyardVersion, "cv", "", "The version of Orvane Halyard. Logged if provided.");
  if (Status st = fs.Parse(args); !st) {
    // The parser reports a help request as an error too, so it is told apart here: --help ends
    // with 0, -bogus with 1.
    return Unexpected(NewExitCodeError(errors::Is(st.error(), flag::ErrHelp) ? 0 : 1));
  }
  // main creates the debug logger enabled, so it has to be switched off before Run receives it.
  if (!verbose) debug.SetEnabled(false);
  if (!file.empty()) c.Filenames.push_back(file);
  // The first failing check wins: "-i -o x --r-package-manager x" reports only this conflict.
  if (c.InPlace && !c.OutputDir.empty()) {
    return Unexpected(errors::New("Cannot use an output directory when rendering in-place"));
  }
  if (c.RPackageManager != "stowaway" && c.RPackageManager != "none") {
    return Unexpected(Errorf("Invalid value \"%s\" given for the R package manager", c.RPackageManager));
  }
  if (c.PythonEnvironmentManager != "venv" && c.PythonEnvironmentManager != "none") {
    return Unexpected(Errorf("Invalid value \"%s\" given for the Python environment manager",
                             c.PythonEnvironmentManager));
  }
  // Whatever the parser did not take as an option is refused, such as "extra" in "-i extra".
  if (!fs.Args().empty()) {
    return Unexpected(Errorf("Incorrect number of arguments. Try '%s --help' for more information.", program));
  }
  return c;
}

}  // namespace halyard::scriveldriver
