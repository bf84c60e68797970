// Command-line flags with Go's conventions, shared by every program: -flag
// and --flag, -flag=value or the value as the next argument, switches that
// take an optional "=value", "--" ending the flags, and the usage listing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::flag {

// "flag: help requested": -help or -h was given and is not a defined flag.
extern const Error ErrHelp;

// A flag's value: Set parses one occurrence, String shows the current value.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A switch: given alone it is Set("true"); a value needs "=".
  virtual bool IsBoolFlag() const { return false; }
  // The word shown after the flag in the usage ("string", "duration"; empty
  // for switches).
  virtual std::string TypeName() const { return "value"; }
  // Whether the text shown as default is quoted (%q) rather than plain (%v).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<Value> value;
  std::string defValue;  // String() at registration
};

enum class ErrorHandling { kContinueOnError, kExitOnError };

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);

  // Registers a flag; registering a name twice is a programming error.
  void Var(std::shared_ptr<Value> value, std::string name, std::string usage);
  // Typed registrations bound to caller-owned storage.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  // Registers without changing *p (the default shown is its current value).
  void StringVarKeep(std::string* p, std::string name, std::string usage);
  void BoolVarKeep(bool* p, std::string name, std::string usage);
  void Int64VarKeep(int64_t* p, std::string name, std::string usage);
  void Float64VarKeep(double* p, std::string name, std::string usage);
  // A repeatable text flag: every use appends to *p.
  void StringListVar(std::vector<std::string>* p, std::string name, std::string usage);

  // Parses the arguments (without the program name). On an error it writes
  // the problem and the usage to the output and returns the error.
  Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  const Flag* Lookup(std::string_view name) const;
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;

  // "Usage of <name>:" and the listing of every flag, sorted by name, or
  // what the function given to SetUsage returns.
  std::string UsageText() const;
  // The listing of every flag alone, sorted by name (Go's PrintDefaults).
  std::string DefaultsText() const;
  // Replaces the usage text (Go's FlagSet.Usage).
  void SetUsage(std::function<std::string(const FlagSet&)> usage) { usage_ = std::move(usage); }
  // Where problems and the usage go (standard error by default).
  void SetOutput(std::shared_ptr<io::Writer> w) { output_ = std::move(w); }

 private:
  Result<bool> parseOne(std::vector<std::string>& rest);
  Error failf(std::string message);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
  std::shared_ptr<io::Writer> output_;
  std::function<std::string(const FlagSet&)> usage_;
  bool parsed_ = false;
};

// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);
// strconv.ParseInt with base 0 (0x, 0o, 0b and leading-0 octal prefixes).
Result<int64_t> ParseInt(std::string_view text);

}  // namespace halyard::flag
