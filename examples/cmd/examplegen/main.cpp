// examplegen: validates the shipped examples and writes their READMEs.
#include <string>
#include <vector>

#include "examples/cmd/examplegen/generate.h"
#include "flag/flag.h"
#include "util/stdlog.h"

int main(int argc, char** argv) {
  using namespace halyard;
  flag::FlagSet set(argv[0], flag::ErrorHandling::kContinueOnError);
  std::string manifest;
  set.StringVar(&manifest, "manifest", "examples/jumpstart.yml", "Path to jumpstart examples manifest");
  if (Status st = set.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    // With kContinueOnError a request for help also comes back from Parse as an error, so it is
    // sorted out here: help exits 0, while a real mistake such as an unknown flag exits 2.
    return errors::Is(st.error(), flag::ErrHelp) ? 0 : 2;
  }
  if (Status st = examplegen::process(manifest); !st) util::stdlog::Fatalf("ERROR: %s", st.error());
  return 0;
}
