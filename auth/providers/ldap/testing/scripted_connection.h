// A connection that answers every search from a script and records what it
// was asked, for directory routines in cases slapd cannot produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/providers/ldap/connection.h"

namespace halyard::auth::providers::ldap::testing {

class ScriptedConnection final : public ldapSearchConnection {
 public:
  explicit ScriptedConnection(Result<SearchResult> answer) : answer_(std::move(answer)) {}
  void DebugResultLDAPEntry(std::string_view message, const Entry& entry) override {
    traced.push_back(std::string(message) + " " + entry.DN);
  }
  void Debug(const std::string& line) override { lines.push_back(line); }
  bool Debugging() const override { return true; }
  Result<SearchResult> Search(const SearchRequest& request) override {
    requests.push_back(request);
    pages.push_back(0);
    return answer_;
  }
  Result<SearchResult> SearchWithPaging(const SearchRequest& request, uint32_t pageSize) override {
    requests.push_back(request);
    pages.push_back(pageSize);
    return answer_;
  }

  std::vector<SearchRequest> requests;
  // 0 for a plain search.
  std::vector<uint32_t> pages;
  std::vector<std::string> lines;
  std::vector<std::string> traced;

 private:
  Result<SearchResult> answer_;
};

}  // namespace halyard::auth::providers::ldap::testing
