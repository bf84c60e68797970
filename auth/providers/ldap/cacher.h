// The per-section membership cache of the directory client: what the
// directory said about a user's groups, kept for a fixed lifetime so that
// access checks by group need not ask the directory every time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/channel.h"
#include "util/value.h"

namespace halyard::auth::providers::ldap {

using SweepTicker = std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>;

class Cacher {
 public:
  virtual ~Cacher() = default;
  // Records memberUniqueIds as the user's groups, and nonMemberUniqueIds as
  // groups the user is not in only when explicitNonMembers is on. A user's
  // first Add fixes its record's explicitNonMembers for good.
  virtual void Add(const std::string& uniqueId, const std::vector<std::string>& memberUniqueIds,
                   const std::vector<std::string>& nonMemberUniqueIds, bool explicitNonMembers) = 0;
  // (member, hit): whether the user is in one of the groups, and whether the
  // cache knew. An empty list is never known. Expired entries still count
  // until the next sweep removes them.
  struct Answer {
    bool member = false;
    bool hit = false;
  };
  virtual Answer IsMemberOf(const std::string& uniqueId, const std::vector<std::string>& groupUniqueIds) = 0;
  // (the record's explicitNonMembers, whether the user has a record).
  virtual Answer IsMemberOfExplicit(const std::string& uniqueId) = 0;
};

// An empty cache whose entries live for lifetime. One thread sweeps, with
// each time received from sweepTicker as threshold, until the ticker is
// closed; destroying the cache closes it and joins the thread.
std::shared_ptr<Cacher> NewCacher(Duration lifetime, SweepTicker sweepTicker);

}  // namespace halyard::auth::providers::ldap
