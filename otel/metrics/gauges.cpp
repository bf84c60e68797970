/*
 * Registers gauges whose values are queried from the store at the moment they are collected. Each
 * group hands its query callbacks to intGauge or floatGauge, which wrap them and register them
 * with the meter. On collection the wrapper takes hold of the store if it still exists, then goes
 * through the CollectionGate, which either runs the query or replays the last values. Groups given
 * the same gate share its lock and cache, so their gauge names must differ. The callbacks do not
 * keep the store alive; its owner must.
 */
#include "otel/metrics/gauges.h"

#include <map>
#include <mutex>
#include <vector>

#include "otel/attr/attr.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"
#include "store/queue.h"
#include "store/schedules.h"
#include "store/users.h"
#include "util/fmt.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::otel::metrics {

// A scrape of the unauthenticated listener runs every gauge query; a client
// scraping in a loop would load the database without bound. One collection
// runs at a time and one starting soon after the last replays its values.
class CollectionGate {
 public:
  // A reuse of zero turns replaying off, since the elapsed time is never below zero. The lock
  // still keeps collections apart.
  explicit CollectionGate(std::chrono::milliseconds reuse) : reuse_(reuse) {}

  // Either replays the last values of key into out or runs collect, and returns the status that
  // belongs to them. The lock is held through the whole query, so gauges of different names also
  // wait for one another. V is the number type that Obs takes, needed to turn the stored doubles
  // back.
  template <class Obs, class V>
  Status Run(const std::string& key, Obs& out, const std::function<Status(Obs&)>& collect) {
    std::lock_guard lock(mu_);
    // The first use of a key creates its entry with ran still false. Two gauges under one key
    // would replay each other's values.
    auto& last = cache_[key];
    // Read after the lock is taken, so time spent waiting counts. With a reuse of 1000 ms and a
    // collection lasting 300 ms, a scrape that arrives at 100 ms gets the lock at 300 ms and
    // replays. Had the collection lasted 1200 ms, the waiting scrape would query again.
    const auto now = std::chrono::steady_clock::now();
    // ran is tested because started in a fresh entry is the clock's epoch, which may lie within
    // the reuse time if the clock has only just begun.
    if (last.ran && now - last.started < reuse_) {
      for (const auto& [v, attrs] : last.observed) out.Observe(static_cast<V>(v), attrs);
      // A failed collection is replayed like a good one, with its error and whatever it had
      // observed before failing. A broken database is therefore not queried more often than a
      // working one.
      return last.status;
    }
    recorder<Obs, V> rec(out);
    last.started = now;
    last.status = collect(rec);
    // Replaces the old values as a whole, so a series that this collection no longer produced is
    // not replayed.
    last.observed = std::move(rec.observed);
    last.ran = true;
    return last.status;
  }

 private:
  // Takes the place of the real observer during a collection: it hands each value on at once and
  // keeps a copy for later replays.
  template <class Obs, class V>
  struct recorder final : Obs {
    explicit recorder(Obs& o) : out(o) {}
    void Observe(V v, std::span<const api::KeyValue> attrs) override {
      out.Observe(v, attrs);
      // The span only points at attributes the caller owns, often a temporary vector, so they are
      // copied. Integer counts are kept as doubles, which is exact up to 2^53.
      observed.emplace_back(static_cast<double>(v), std::vector<api::KeyValue>(attrs.begin(), attrs.end()));
    }
    Obs& out;
    std::vector<std::pair<double, std::vector<api::KeyValue>>> observed;
  };
  // The last outcome of one gauge. status and observed belong to the same run and mean something
  // only once ran is true.
  struct entry {
    bool ran = false;
    std::chrono::steady_clock::time_point started;
    Status status = Ok();
    std::vector<std::pair<double, std::vector<api::KeyValue>>> observed;
  };

  const std::chrono::milliseconds reuse_;
  // Guards cache_ and, being held while a query runs, is also what limits collection to one at a
  // time.
  std::mutex mu_;
  std::map<std::string, entry> cache_;
};

// Groups that are to take turns at the database must be given the same gate; a second gate has a
// lock and cache of its own.
std::shared_ptr<CollectionGate> NewCollectionGate(std::chrono::milliseconds reuse) {
  return std::make_shared<CollectionGate>(reuse);
}

// The names are exported as attribute values, so changing one starts a new series. A type not
// listed gives "Unrecognized" instead of an error, and several such types of one template are then
// counted together.
std::string AuthTypeMetricName(auth::oauth2::AuthType t) {
  using auth::oauth2::AuthType;
  switch (t) {
    case AuthType::Viewer:
      return "Viewer";
    case AuthType::ServiceAccount:
      return "Service Account";
    case AuthType::VisitorAPIKey:
      return "Visitor API Key";
    case AuthType::OpenIDConnectFederation:
      return "OpenID Connect Federation";
    case AuthType::EnvironmentVariables:
      return "Environment Variables";
    case AuthType::GitHubApp:
      return "GitHub App";
    case AuthType::WorkloadIdentity:
      return "Workload Identity";
    default:
      return "Unrecognized";
  }
}

namespace {

using Runner = store::StatementRunner;
using RunnerPtr = std::shared_ptr<Runner>;

// days goes to the store query and label goes out as the window attribute, so the two must be
// changed together.
struct timeWindow {
  int days;
  const char* label;
};
constexpr timeWindow activeUserWindows[] = {{1, "24h"}, {7, "7d"}, {30, "30d"}, {365, "1y"}};
// Differs from the user windows by the entry for "all", whose 0 is passed to the store and used as
// the key to find its count.
constexpr timeWindow bundleTimeWindows[] = {{1, "24h"}, {7, "7d"}, {30, "30d"}, {365, "1y"}, {0, "all"}};

// Copies the braced list into a vector, because the array behind an initializer_list does not
// outlive the expression it was written in.
std::vector<api::KeyValue> set(std::initializer_list<api::KeyValue> kvs) { return kvs; }

// The shape every group shares: a logger, a meter, the gate and its gauges.
class group : public ObservableMetrics {
 public:
  group(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<api::Meter> meter,
        std::shared_ptr<CollectionGate> gate)
      : logger_(std::move(logger)), meter_(std::move(meter)), gate_(std::move(gate)) {}

 protected:
  using IntCollect = std::function<Status(Runner&, api::Int64Observer&)>;
  using FloatCollect = std::function<Status(Runner&, api::Float64Observer&)>;

  // Registers one integer gauge and keeps its handle. failure is the text put before the meter's
  // error, as in "failed to create active gauge: <cause>". Nothing is queried here; collect runs
  // at each collection that the gate does not answer from its cache.
  Status intGauge(const RunnerPtr& db, const char* name, const api::InstrumentOptions& o, IntCollect collect,
                  const char* failure) {
    // Copied to a local so that the callback holds the gate itself and not this group.
    auto gate = gate_;
    std::string key(name);
    // The store is captured weakly: a strong pointer here would keep it open for as long as the
    // meter holds the callback.
    auto g = meter_->NewInt64ObservableGauge(
        name, o, [gate, key, collect, weak = std::weak_ptr<Runner>(db)](const Context&, api::Int64Observer& out) {
          // While r exists the runner cannot be destroyed, so a store let go during a query lasts
          // until that query ends.
          auto r = weak.lock();
          if (!r) return Status(Ok());  // the store is closed: nothing to report
          // collect and r are captured by reference, which is sound because Run calls the function
          // before it returns.
          return gate->Run<api::Int64Observer, int64_t>(key, out,
                                                         [&](api::Int64Observer& rec) { return collect(*r, rec); });
        });
    if (!g) return Unexpected(Errorf("%s: %w", failure, g.error()));
    gauges_.push_back(std::move(*g));
    return Ok();
  }

  // The same steps as intGauge with the instrument and observer types for doubles, used for values
  // in seconds.
  Status floatGauge(const RunnerPtr& db, const char* name, const api::InstrumentOptions& o, FloatCollect collect,
                    const char* failure) {
    auto gate = gate_;
    std::string key(name);
    auto g = meter_->NewFloat64ObservableGauge(
        name, o, [gate, key, collect, weak = std::weak_ptr<Runner>(db)](const Context&, api::Float64Observer& out) {
          auto r = weak.lock();
          if (!r) return Status(Ok());  // the store is closed: nothing to report
          return gate->Run<api::Float64Observer, double>(key, out,
                                                          [&](api::Float64Observer& rec) { return collect(*r, rec); });
        });
    if (!g) return Unexpected(Errorf("%s: %w", failure, g.error()));
    gauges_.push_back(std::move(*g));
    return Ok();
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<api::Meter> meter_;
  std::shared_ptr<CollectionGate> gate_;
  // In order of creation. queueGauges relies on this when it picks its handles by position.
  std::vector<std::shared_ptr<api::ObservableGauge>> gauges_;
};

// Reports one series for each window and role: four windows and three roles give up to 12.
class userMetrics final : public group {
 public:
  using group::group;
  Status InitializeObservableMetrics(RunnerPtr db) override {
    if (!db) return Unexpected(errors::New("store cannot be nil"));
    // The callback gets its own pointer to the logger, so it does not reach back into the group.
    auto logger = logger_;
    return intGauge(
        db, "users.active",
        {"Distinct active users over various time windows, with role dimension for breakdown by account type", "", {}},
        [logger](Runner& r, api::Int64Observer& o) -> Status {
          for (const timeWindow& w : activeUserWindows) {
            auto c = store::CountActiveUsersByRole(r, w.days);
            if (!c) {
              logger->Errorf("Error querying active users for %s window: %v", w.label, c.error());
              // A failed window loses only its own three series. The others are still reported,
              // and the collection counts as a success.
              continue;
            }
            o.Observe(c->Administrators, set({attr::Window(w.label), attr::Role("administrator")}));
            o.Observe(c->Publishers, set({attr::Window(w.label), attr::Role("publisher")}));
            o.Observe(c->Viewers, set({attr::Window(w.label), attr::Role("viewer")}));
          }
          return Ok();
        },
        "failed to create active gauge");
  }
};

// One gauge carries the total and three breakdowns, told apart by their attributes. Adding up all
// its series would therefore count the same item more than once.
class contentMetrics final : public group {
 public:
  using group::group;
  Status InitializeObservableMetrics(RunnerPtr db) override {
    if (!db) return Unexpected(errors::New("store cannot be nil"));
    return intGauge(
        db, "content.count", {"Total number of content items", "{app}", {}},
        [](Runner& r, api::Int64Observer& o) -> Status {
          // The first query to fail ends the collection with its error. Values observed before
          // that have already gone out and stay in the gate's cache with the error.
          HY_TRY_ASSIGN(int64_t total, store::CountAllApps(r));
          // The total is the series without attributes.
          o.Observe(total);
          HY_TRY_ASSIGN(auto modes, store::CountAppsByAppMode(r));
          for (const auto& m : modes) {
            o.Observe(m.Count, set({attr::ContentType(worker::apptypes::AppModeToString(m.AppMode))}));
          }
          HY_TRY_ASSIGN(auto runtimes, store::CountAppsByRuntime(r));
          for (const auto& rt : runtimes) {
            o.Observe(rt.Count, set({attr::RuntimeLanguage(rt.Language), attr::RuntimeVersion(rt.Version)}));
          }
          HY_TRY_ASSIGN(auto access, store::CountAppsByAccessType(r));
          for (const auto& a : access) o.Observe(a.Count, set({attr::AccessType(a.AccessType)}));
          return Ok();
        },
        "failed to create content count gauge");
  }
};

// Identifies one exported series. The defaulted comparison orders by templateId and then authType,
// which std::map needs. Two integrations with the same pair share one count.
struct integrationKey {
  std::string templateId;
  std::string authType;
  auto operator<=>(const integrationKey&) const = default;
};

// Counts integrations, and the content associated with them, by template and auth type. The auth
// type is worked out from each row's configuration, so the grouping happens here and not in the
// query.
class integrationMetrics final : public group {
 public:
  integrationMetrics(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<api::Meter> meter,
                     std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates,
                     std::shared_ptr<CollectionGate> gate)
      : group(std::move(logger), std::move(meter), std::move(gate)), templateStore_(std::move(templates)) {}

  Status InitializeObservableMetrics(RunnerPtr db) override {
    if (!db) return Unexpected(errors::New("Store cannot be nil"));
    auto logger = logger_;
    // The callbacks share ownership of the template store and so do not depend on this object for
    // it.
    auto templates = templateStore_;
    // If this gauge cannot be created, the function returns here and the second one is never
    // attempted.
    HY_TRY(intGauge(
        db, "integrations.count", {"Number of OAuth integrations", "{integration}", {}},
        [logger, templates](Runner& r, api::Int64Observer& o) -> Status {
          auto rows = store::ListAllOAuthIntegrations(r);
          if (!rows) logger->Errorf("Error querying OAuth integrations: %v", rows.error());
          std::map<integrationKey, int64_t> counts;
          // A failed query is logged above and then treated as no rows. The conditional yields a
          // temporary vector, which the range-based for keeps alive until the loop ends.
          for (const auto& row : rows ? *rows : std::vector<store::OAuthIntegrationRecord>{}) {
            if (auto k = keyOf(*logger, *templates, row)) counts[*k] += 1;
          }
          observe(o, counts);
          return Ok();
        },
        "Failed to create integrations count gauge"));
    return intGauge(
        db, "associations.count", {"Number of content items associated with OAuth integrations", "{content}", {}},
        [logger, templates](Runner& r, api::Int64Observer& o) -> Status {
          auto rows = store::CountOAuthAssociationsByIntegration(r);
          if (!rows) {
            logger->Errorf("Error querying OAuth association counts: %v", rows.error());
            // Returns success, so the meter sees a collection without values, and the gate replays
            // that empty result for the reuse time.
            return Ok();
          }
          std::map<integrationKey, int64_t> counts;
          for (const auto& row : *rows) {
            // Adds the row's own count instead of 1: two integrations with the same template and
            // auth type and 3 and 4 content items give 7.
            if (auto k = keyOf(*logger, *templates, row.Integration)) counts[*k] += row.AppCount;
          }
          observe(o, counts);
          return Ok();
        },
        "Failed to create integrations associated content count gauge");
  }

 private:
  // Rows of unknown templates or underivable auth types are left out, with
  // a warning at every collection.
  static std::optional<integrationKey> keyOf(zqlog::Logger& logger, const auth::oauth2::OAuthTemplateStore& templates,
                                             const store::OAuthIntegrationRecord& row) {
    auto t = templates.GetOAuthTemplate(row.Template);
    if (!t) {
      logger.Warnf("Error getting template %s: %v", row.Template, t.error());
      return std::nullopt;
    }
    // A row without a configuration is treated as one with an empty map, and the template decides
    // whether a type can be derived from that.
    auto type = (*t)->GetAuthType(row.Config.Map.value_or(ValueMap{}));
    if (!type) {
      logger.Warnf("Error getting auth type for template %s: %v", row.Template, type.error());
      return std::nullopt;
    }
    return integrationKey{row.Template, AuthTypeMetricName(*type)};
  }

  // Runs after all rows have been added up, so each pair of template and auth type is observed
  // once with its final sum.
  static void observe(api::Int64Observer& o, const std::map<integrationKey, int64_t>& counts) {
    for (const auto& [k, n] : counts) {
      o.Observe(n, set({attr::IntegrationTemplate(k.templateId), attr::IntegrationAuthType(k.authType)}));
    }
  }

  std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templateStore_;
};

// Reports running applications by type, followed by their sum as a series without attributes.
class runningAppsMetrics final : public group {
 public:
  using group::group;
  Status InitializeObservableMetrics(RunnerPtr db) override {
    if (!db) return Unexpected(errors::New("store is required to initialize running apps metrics"));
    auto logger = logger_;
    return intGauge(
        db, "application.count",
        {"Number of running applications. Each application is counted once regardless of how many worker "
         "processes it spawns. For example, a Brisca application running 3 worker processes is counted as 1 "
         "application, not 3.",
         "{application}",
         {}},
        [logger](Runner& r, api::Int64Observer& o) -> Status {
          auto rows = store::CountRunningAppsByType(r);
          if (!rows) logger->Errorf("Error querying running apps metrics: %v", rows.error());
          int64_t total = 0;
          for (const auto& row : rows ? *rows : std::vector<store::AppModeCount>{}) {
            o.Observe(row.Count, set({attr::ApplicationType(worker::apptypes::AppModeToString(row.AppMode))}));
            total += row.Count;
          }
          // The total is added up from the rows, so it agrees with the breakdown: rows of 3 and 2
          // give 5. It is observed even when there are no rows, as 0.
          o.Observe(total);
          return Ok();
        },
        "failed to create running applications gauge");
  }
};

// Schedules as a total, by type and by status on one gauge. As with the content gauge, a failed
// query returns its error and ends the collection with the values observed so far.
class scheduleMetrics final : public group {
 public:
  using group::group;
  Status InitializeObservableMetrics(RunnerPtr db) override {
    if (!db) return Unexpected(errors::New("store cannot be nil"));
    return intGauge(
        db, "schedule.count", {"Total number of schedules", "{schedule}", {}},
        [](Runner& r, api::Int64Observer& o) -> Status {
          HY_TRY_ASSIGN(int64_t total, store::CountAllSchedules(r));
          o.Observe(total);
          HY_TRY_ASSIGN(auto types, store::CountSchedulesByType(r));
          for (const auto& t : types) o.Observe(t.Count, set({attr::ScheduleType(t.Type)}));
          HY_TRY_ASSIGN(auto statuses, store::CountSchedulesByStatus(r));
          for (const auto& s : statuses) o.Observe(s.Count, set({attr::ScheduleStatus(s.Status)}));
          return Ok();
        },
        "failed to create schedule count gauge");
  }
};

// Fetches the counts of all five windows in one store call, where the user gauge makes one call
// for each window.
class bundleMetrics final : public group {
 public:
  using group::group;
  Status InitializeObservableMetrics(RunnerPtr db) override {
    if (!db) return Unexpected(errors::New("store cannot be nil"));
    auto logger = logger_;
    return intGauge(
        db, "bundles.uploaded", {"Total uploaded bundles over various time windows", "", {}},
        [logger](Runner& r, api::Int64Observer& o) -> Status {
          std::vector<int> days;
          // The list passed to the store and the lookups below come from the same table, so a
          // window added there is both queried and reported.
          for (const timeWindow& w : bundleTimeWindows) days.push_back(w.days);
          auto counts = store::CountBundlesByTimeWindows(r, days);
          if (!counts) {
            logger->Errorf("Error querying uploaded bundles: %v", counts.error());
            return Ok();
          }
          for (const timeWindow& w : bundleTimeWindows) {
            auto it = counts->find(w.days);
            // A window absent from the result is logged and left out, not reported as 0, which
            // would read as a real count.
            if (it == counts->end()) {
              logger->Errorf("Missing count for %s window", w.label);
              continue;
            }
            o.Observe(it->second, set({attr::Window(w.label)}));
          }
          return Ok();
        },
        "failed to create uploaded bundles gauge");
  }
};

// Uses the system clock because t is a calendar time, which a steady clock cannot be compared
// with. Fractions are kept, so 1500 ms gives 1.5. The result is negative when t lies in the
// future.
double secondsSince(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - t).count();
}

// Three gauges for each known queue: its size, the age of its oldest item and the running time of
// the oldest job on this host. Their handles are also stored in the QueueMetrics object it was
// built from.
class queueGauges final : public group {
 public:
  // q is read for the logger and meter before it is moved, since a base class is initialised
  // before the members.
  explicit queueGauges(std::shared_ptr<QueueMetrics> q, std::shared_ptr<CollectionGate> gate)
      : group(q->logger, q->meter, std::move(gate)), q_(std::move(q)) {}

  Status InitializeObservableMetrics(RunnerPtr db) override {
    if (!db) return Unexpected(errors::New("store cannot be nil"));
    auto logger = logger_;
    // Copied by value into the duration callback, which then needs neither this object nor the
    // QueueMetrics.
    const std::string host = q_->hostname;
    HY_TRY(intGauge(
        db, "queue.items.size", {"Number of items in the queue", "{item}", {}},
        [logger](Runner& r, api::Int64Observer& o) -> Status {
          for (std::string_view name : KnownQueues) {
            auto n = store::CountItemsInQueue(r, name);
            if (!n) {
              // A queue that cannot be counted leaves a gap in its own series; the loop goes on
              // with the remaining queues.
              logger->Warnf("Failed to count items in queue %s: %v", name, n.error());
              continue;
            }
            o.Observe(*n, set({attr::QueueName(std::string(name))}));
          }
          return Ok();
        },
        "failed to create queue size gauge"));
    HY_TRY(floatGauge(
        db, "queue.items.age", {"Age of the oldest item in the queue in seconds", "s", {}},
        [logger](Runner& r, api::Float64Observer& o) -> Status {
          for (std::string_view name : KnownQueues) {
            auto item = store::GetOldestQueueItem(r, name);
            if (item) {
              o.Observe(secondsSince(item->CreatedTime), set({attr::QueueName(std::string(name))}));
            } else if (errors::Is(item.error(), store::ErrQueueNoEntries)) {
              // An empty queue is a normal answer and is reported as age 0, which keeps its series
              // present. Other errors are logged and report nothing.
              o.Observe(0.0, set({attr::QueueName(std::string(name))}));
            } else {
              logger->Warnf("Failed to get oldest item in queue %s: %v", name, item.error());
            }
          }
          return Ok();
        },
        "failed to create queue age gauge"));
    HY_TRY(floatGauge(
        db, "queue.items.active_duration", {"Duration of the oldest in-flight job in seconds", "s", {}},
        [logger, host](Runner& r, api::Float64Observer& o) -> Status {
          for (std::string_view name : KnownQueues) {
            // Built once for the two branches that report a value, so a running job and an idle
            // queue land in the same series.
            const auto attrs = set({attr::QueueName(std::string(name)), attr::JobHostname(host)});
            auto item = store::GetOldestItemByQueueAndHostname(r, name, host);
            if (item && item->StartedTime.Valid) {
              o.Observe(secondsSince(item->StartedTime.Time), attrs);
            } else if (item) {
              // A job without a start time has no duration that could be computed. Reporting 0
              // would look the same as an idle queue, so nothing is observed.
              logger->Warnf("Active job in queue %s has no started_time", name);
            } else if (errors::Is(item.error(), store::ErrQueueNoEntries)) {
              o.Observe(0.0, attrs);
            } else {
              logger->Warnf("Failed to get active job in queue %s: %v", name, item.error());
            }
          }
          return Ok();
        },
        "failed to create active job duration gauge"));
    // The positions follow the order of the three calls above and must change with it. They are
    // reached only when all three gauges exist, because HY_TRY returns at the first failure. They
    // also count on gauges_ having been empty before this call.
    q_->queueSizeGauge = gauges_.at(0);
    q_->queueAgeGauge = gauges_.at(1);
    q_->activeJobDurationGauge = gauges_.at(2);
    return Ok();
  }

 private:
  std::shared_ptr<QueueMetrics> q_;
};

}  // namespace

// Building a group registers nothing with the meter. The gauges appear when
// InitializeObservableMetrics is called with a store.
std::unique_ptr<ObservableMetrics> NewUserMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                  std::shared_ptr<api::Meter> meter,
                                                  std::shared_ptr<CollectionGate> gate) {
  return std::make_unique<userMetrics>(std::move(logger), std::move(meter), std::move(gate));
}
std::unique_ptr<ObservableMetrics> NewContentMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<api::Meter> meter,
                                                     std::shared_ptr<CollectionGate> gate) {
  return std::make_unique<contentMetrics>(std::move(logger), std::move(meter), std::move(gate));
}
std::unique_ptr<ObservableMetrics> NewIntegrationMetrics(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<api::Meter> meter,
    std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates, std::shared_ptr<CollectionGate> gate) {
  return std::make_unique<integrationMetrics>(std::move(logger), std::move(meter), std::move(templates),
                                              std::move(gate));
}
std::unique_ptr<ObservableMetrics> NewRunningAppsMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                         std::shared_ptr<api::Meter> meter,
                                                         std::shared_ptr<CollectionGate> gate) {
  return std::make_unique<runningAppsMetrics>(std::move(logger), std::move(meter), std::move(gate));
}
std::unique_ptr<ObservableMetrics> NewScheduleMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                      std::shared_ptr<api::Meter> meter,
                                                      std::shared_ptr<CollectionGate> gate) {
  return std::make_unique<scheduleMetrics>(std::move(logger), std::move(meter), std::move(gate));
}
std::unique_ptr<ObservableMetrics> NewBundleMetrics(std::shared_ptr<zqlog::Logger> logger,
                                                    std::shared_ptr<api::Meter> meter,
                                                    std::shared_ptr<CollectionGate> gate) {
  return std::make_unique<bundleMetrics>(std::move(logger), std::move(meter), std::move(gate));
}
// Needs a non-null queue, since its logger and meter are read during construction. Its three gauge
// handles are filled in once initialisation succeeds.
std::unique_ptr<ObservableMetrics> NewQueueGauges(std::shared_ptr<QueueMetrics> queue,
                                                  std::shared_ptr<CollectionGate> gate) {
  return std::make_unique<queueGauges>(std::move(queue), std::move(gate));
}

}  // namespace halyard::otel::metrics
