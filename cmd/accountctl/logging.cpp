#include "cmd/accountctl/logging.h"

#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::accountctl {

void nopLogf(std::string_view, std::span<const Value>) {}

zqlog::PrintFunc verbosef{nopLogf};

void EnableVerbose() {
  verbosef = zqlog::PrintFunc([](std::string_view format, std::span<const Value> values) {
    util::stdlog::Println(VSprintf(format, values));
  });
}

}  // namespace halyard::accountctl
