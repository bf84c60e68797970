// halyard-session-input: prints a sealed payload for halyard-session, so
// that the helper can be run by hand outside the server. The values are
// sealed with the installation's session payload key, as the server seals
// them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/key_files.h"
#include "flag/flag.h"
#include "job/session/payload.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/stdlog.h"

namespace halyard::sessioninput {
namespace {

constexpr const char* kDefaultKeyFile = "/var/lib/kelbrook-halyard/db/session-payload.key";

const char* kHelp = R"('halyard-session-input' generates properly formatted and encrypted input for
testing the 'halyard-session' program.

Examples:

  halyard-session-input [-i "some stdin"] FOO=BAR BAZ

    {"Environment":[{"name":"FOO","value":"xgOqwQN6uW42snh+w/QZrH0uBGSfJpM8UzmEy9NojWb7EIsJomZ43RaiDg=="},{"name":"BAZ","value":"GwRfQs3VFhAgLAwSnDz7kj1Fo7gLWCDoT70h4aejEeOTPWwRlsBSgw=="}],"Stdin":"some stdin"}

  echo "alternative stdin" | halyard-session-input -i - FOO=BAR BAZ

    {"Environment":[{"name":"FOO","value":"ZjUaiebkUJjPyVJuPwY1K46aUjtez6m16WAIosiibUvLIYoR8lfl7BT7cg=="},{"name":"BAZ","value":"Wucc+JV7uS699A0YsnCEnRC4Rq/9kbnSmF8OZurHH4vTVB/KoBoCKQ=="}],"Stdin":"alternative stdin\n"}

The values are sealed with the installation's session payload key, read
from -key-file (the server's session-payload.key by default, mode 0600).
The helper takes the same key, as 32 raw bytes, on a descriptor:

  halyard-session-input -key-file KEY FOO=BAR | halyard-session -key-fd 3 ... 3< RAWKEY)";


std::string usage(const std::string& program) {
  return Sprintf("%s - generate input for halyard-session\n\n%s\n", program, kHelp);
}

// Name before the first "=", the rest its value; no "=": an empty value.
std::pair<std::string, std::string> splitVar(const std::string& arg) {
  // So "FOO=BAR=BAZ" yields FOO with the value BAR=BAZ, and "=x" yields an empty name with the
  // value x.
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return {arg, ""};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

Result<std::string> readKey(const std::string& path) {
  struct stat st{};
  // A missing file is refused here: a key made now would be nobody's.
  if (::stat(path.c_str(), &st) != 0) return Unexpected(Errorf("stat %s: %s", path, std::strerror(errno)));
  return config::loadSessionPayloadKey(path);
}

// Reads fd to its end and returns the bytes unchanged, a trailing line break included. A read
// interrupted by a signal is retried; any other error discards what was gathered so far and
// returns just the message.
Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(errors::New(std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Builds the payload in memory and prints it as one line. Returns 0 after printing or for help and
// 2 for bad options; other failures end through Fatalf. The key is read and checked before
// standard input, so a bad key fails without waiting for typed or piped text.
int run(int argc, char** argv) {
  const std::string program = argv[0];
  flag::FlagSet fs(program, flag::ErrorHandling::kContinueOnError);
  std::string input;
  std::string keyFile;
  fs.StringVar(&input, "i", "", "The text of the payload's standard input; \"-\" reads this program's standard input.");
  fs.StringVar(&keyFile, "key-file", kDefaultKeyFile, "The session payload key file (64 hexadecimal digits, mode 0600).");
  fs.SetUsage([program](const flag::FlagSet&) { return usage(program); });
  if (Status st = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    return errors::Is(st.error(), flag::ErrHelp) ? 0 : 2;
  }
  auto key = readKey(keyFile);
  if (!key) util::stdlog::Fatalf("Unable to read the session payload key: %s", key.error());
  auto encrypter = job::session::NewEncrypter(*key);
  if (!encrypter) util::stdlog::Fatalf("Unable to read the session payload key: %s", encrypter.error());

  job::session::InputPayload payload;
  // Creates the list even when no arguments follow, so the payload carries "Environment":[] and
  // the push_back below has a list to add to.
  payload.Environment.emplace();
  // Only the exact text "-" reads standard input; anything else, the empty default too, is taken
  // literally. The text goes into the payload unsealed, unlike the values of the variables.
  if (input == "-") {
    auto text = readAll(STDIN_FILENO);
    if (!text) util::stdlog::Fatalf("Unable to read stdin: %s", text.error());
    payload.Stdin = std::move(*text);
  } else {
    payload.Stdin = input;
  }
  // Variables keep the order of the arguments, and a name given twice is stored twice. Names stay
  // readable and just the values are sealed, an empty value as well.
  for (const std::string& arg : fs.Args()) {
    auto [name, value] = splitVar(arg);
    auto sealed = (*encrypter)->Encrypt(value);
    // The plain value never appears in a message.
    if (!sealed) util::stdlog::Fatalf("Unable to encrypt %s=%s: %s", name, "", sealed.error());
    payload.Environment->push_back({name, std::move(*sealed)});
  }
  // Nothing has been written to standard output up to this point, so a value that fails to seal
  // leaves it empty rather than with half a payload.
  const std::string line = payload.JSON() + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    util::stdlog::Fatalf("Unable to format %s: %s", "payload", std::strerror(errno));
  }
  return 0;
}

}  // namespace
}  // namespace halyard::sessioninput

int main(int argc, char** argv) { return halyard::sessioninput::run(argc, argv); }
