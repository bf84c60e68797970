// The sealed payload on the helper's standard input: waiting for it within a
// time limit, reading it with keys matched without case, opening each sealed
// value with the installation's payload key, and the child's environment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::session {

struct EnvironmentValue {
  std::string Name;
  std::string Value;
};

struct InputPayload {
  std::vector<EnvironmentValue> Environment;
  std::string Stdin;
};

using PayloadKey = std::array<unsigned char, 32>;

// Reads fd to its end and parses it: "unable to read STDIN: %w" or
// "unable to parse STDIN: %w".
[[nodiscard]] Result<InputPayload> ParseInput(int fd);
// The same from text already read.
[[nodiscard]] Result<InputPayload> ParseInputText(std::string_view text);
// ParseInput for at most limit: "child process STDIN did not arrive after
// %s" (1m0s) when the input has not ended by then.
[[nodiscard]] Result<InputPayload> WaitForStdin(int fd, Duration limit);

// Reads exactly 32 bytes from fd within limit.
[[nodiscard]] Result<PayloadKey> ReadPayloadKey(int fd, Duration limit);

// Opens one sealed value: base64 of a 24-byte nonce and the secretbox; false
// when it is not base64, shorter than 40 bytes or does not authenticate.
bool Decrypt(const PayloadKey* key, std::string_view sealed, std::string* plain);

struct ParsedEnvironment {
  std::vector<std::string> environ;  // NAME=value for the child, in order
  std::string tlsCert;
  std::string tlsKey;
  std::string traceparent;
  std::string tracestate;
};

// Opens every value (key may be null: nothing opens) and takes the four
// variables the helper keeps for itself; the first failure is "unable to
// decrypt variable NAME".
[[nodiscard]] Result<ParsedEnvironment> ParseEnvPayload(const PayloadKey* key, const std::vector<EnvironmentValue>& env);

// The value of the first "NAME=" entry, or empty.
std::string GetEnvValue(const std::vector<std::string>& env, std::string_view name);

// The environment with every name kept once, at its last occurrence's
// place, with its last value.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

}  // namespace halyard::session
