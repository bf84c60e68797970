// A command's flag set that keeps some flags out of its usage listing:
// hidden flags still parse, and the listing shows the values parsed so far
// as the defaults.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flag/flag.h"

namespace halyard::flag {

class CmdSet {
 public:
  CmdSet(std::string name, ErrorHandling handling, std::set<std::string> hide = {});

  FlagSet& Flags() { return *set_; }
  const std::string& Name() const { return name_; }

  void StringVar(std::string* p, const std::string& name, std::string def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);

  // The standard listing of every flag not hidden, each with its current
  // value as the default.
  std::string DefaultsIgnoringHidden() const;

 private:
  struct registered {
    std::shared_ptr<Value> value;
    std::string name;
    std::string usage;
  };
  void remember(const std::string& name, const std::string& usage);

  std::string name_;
  ErrorHandling handling_;
  std::set<std::string> hide_;
  std::unique_ptr<FlagSet> set_;
  std::vector<registered> flags_;
};

}  // namespace halyard::flag
