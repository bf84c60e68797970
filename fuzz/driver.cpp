// A small mutation driver for the fuzz targets, for builds where libFuzzer's
// coverage instrumentation is not available (g++): mutates seed inputs with
// byte flips and grammar tokens for a fixed time, under the sanitizers.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input under test, written to ./fuzz-crash when it aborts the target
// (a failed check, a sanitizer's report), so that the failure can be run
// again: <target> 0 fuzz-crash.
std::string current;

void keepInput() {
  int fd = ::open("fuzz-crash", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, current.data(), current.size());
    ::close(fd);
  }
  static const char kNote[] = "fuzz: the failing input is in ./fuzz-crash\n";
  (void)!::write(2, kNote, sizeof kNote - 1);
}

void keepCrash(int sig) {
  keepInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// Present in sanitizer builds only: runs before a sanitizer ends the process.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

// The tokens of a libFuzzer dictionary: one quoted string a line, with
// \\, \" and \xNN escapes; other lines are ignored.
std::vector<std::string> readDictionary(const char* path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    if (line.starts_with("#") || open == std::string::npos || close <= open) continue;
    std::string token;
    for (size_t i = open + 1; i < close; i++) {
      if (line[i] != '\\' || i + 1 >= close) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        token += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

}  // namespace

// Usage: <target> [seconds] [-dict=FILE] [seed files...]
int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::vector<std::string> corpus;
  std::vector<std::string> tokens;
  for (int i = 2; i < argc; i++) {
    std::string_view arg(argv[i]);
    if (arg.starts_with("-dict=")) {
      tokens = readDictionary(argv[i] + 6);
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    corpus.push_back(s.str());
  }
  if (corpus.empty()) corpus.push_back("[Server]\nKey = value\n");
  // The configuration grammar's tokens when no dictionary is given.
  if (tokens.empty()) {
    tokens = {"[", "]", "\"", "\\", "\n", "=", ";", "#", " ", "\t", "\r", "\\\n",
              "[S \"e\"]", "k = v", "\\\"", "\xff", "\xc3\xa9", "-", "_", std::string(1, '\0')};
  }
  ::signal(SIGABRT, keepCrash);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(keepInput);
  // Seeds run first, once each: a crash file given back runs as it stands.
  for (const std::string& seed : corpus) {
    current = seed;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(current.data()), current.size());
  }
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string input = corpus[rng() % corpus.size()];
    int mutations = 1 + static_cast<int>(rng() % 8);
    for (int m = 0; m < mutations; m++) {
      size_t pos = input.empty() ? 0 : rng() % (input.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!input.empty() && pos < input.size()) input[pos] = static_cast<char>(rng());
          break;
        case 1:
          input.insert(pos, tokens[rng() % tokens.size()]);
          break;
        case 2:
          if (!input.empty() && pos < input.size()) input.erase(pos, 1 + rng() % 4);
          break;
        default:
          if (!input.empty()) input.insert(pos, input.substr(rng() % input.size(), rng() % 16));
      }
      if (input.size() > 4096) input.resize(4096);
    }
    current = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    if (rng() % 64 == 0 && corpus.size() < 256) corpus.push_back(input);
    runs++;
  }
  std::printf("fuzz: %llu inputs in %d s, no failure\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
