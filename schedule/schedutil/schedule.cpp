/*
 * Implements the schedule kinds: how each describes itself, checks its values and finds the run
 * after or before a given time. PropertiesToSchedule creates the object for a kind name and fills
 * its properties from JSON; it does not check ranges, so callers use Validate for that, and the
 * searches guard themselves against values out of range. Next and Prev return a zero Time when
 * there is no run. The kinds work in three ways: adding a fixed step, trying dates one by one
 * against a pattern, or counting months. Date work uses the clock reading in the time's own zone.
 */
#include "schedule/schedutil/schedule.h"

#include <algorithm>
#include <array>
#include <utility>

#include "schedule/schedutil/internal/kinds.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::schedule::schedutil {

namespace {

using internal::Properties;
using internal::Property;
using P = Property::Type;

// Searches over months stop at the edge of the clock's range: the month
// grid repeats, so every valid schedule finds its run long before.
constexpr int kLastYear = 2261;
// The lower bound for the backward month searches, as kLastYear is for the forward ones.
constexpr int kFirstYear = 1678;

Error fail(const char* text) { return errors::New(text); }

// The year and month k months after (y, m).
std::pair<int, int> addMonths(int y, int m, int64_t k) {
  // Counts months from year 0 with January as 0, so year borders need no special case: January
  // 2024 less one month is 24287, which gives 2023 and month 12.
  int64_t months = static_cast<int64_t>(y) * 12 + (m - 1) + k;
  // Rounds down for negative counts too, where plain division would round towards zero and give a
  // month outside 1 to 12.
  int64_t ny = months >= 0 ? months / 12 : -((-months + 11) / 12);
  return {static_cast<int>(ny), static_cast<int>(months - ny * 12 + 1)};
}

// t's clock reading on another date.
Time onDate(const Time& t, const Civil& clock, int y, int m, int d) {
  // The time of day comes from clock and the zone from t, so a run keeps its wall-clock time when
  // the offset differs on the new date.
  return FromCivil(y, m, d, clock.hour, clock.minute, clock.second, clock.nanos, t.Location());
}

// Common base of the schedules made here, which PropertiesOf relies on. name_ is a view, so it
// must refer to text that outlives the object; the kinds pass string literals. props is open to
// change until PropertiesToSchedule hands the object out as const.
class kind : public Schedule {
 public:
  explicit kind(std::string_view name) : name_(name) {}
  std::string_view Kind() const override { return name_; }
  Properties props;

 private:
  std::string_view name_;
};

// minute and hour: elapsed time.
class fixedStepSchedule : public kind {
 public:
  fixedStepSchedule(std::string_view name, std::chrono::nanoseconds unit, const char* one, const char* many,
                    const char* positive, const char* less, int64_t limit)
      : kind(name), unit_(unit), one_(one), many_(many), positive_(positive), less_(less), limit_(limit) {}

  std::string Description(const Time&) const override {
    if (props.N == 1) return one_;
    return Sprintf(many_, props.N);
  }
  // Any instant can be a run: the grid has no fixed origin and simply goes on from the time it is
  // given.
  bool Includes(const Time&) const override { return true; }
  Time Next(const Time& t) const override { return step(t, props.N); }
  Time Prev(const Time& t) const override { return step(t, -props.N); }
  Status Validate() const override {
    if (props.N <= 0) return Unexpected(fail(positive_));
    // The limit itself is refused, so the largest valid N is one less.
    if (props.N >= limit_) return Unexpected(fail(less_));
    return Ok();
  }
  // Steps are elapsed time, so the local reading of the runs shifts when the zone's offset
  // changes.
  bool KeepsClock() const override { return false; }
  std::chrono::nanoseconds FixedStep() const override {
    // Zero means no usable step. The check also bounds the product: the largest valid minute step
    // is about 3.16e18 nanoseconds, which fits in 64 bits.
    if (props.N <= 0 || props.N >= limit_) return std::chrono::nanoseconds(0);
    return unit_ * props.N;
  }

 private:
  Time step(const Time& t, int64_t n) const {
    if (t.IsZero()) return Time();
    int64_t delta = 0;
    int64_t ns = 0;
    // Next and Prev can be reached with an N that Validate would refuse, so both the product and
    // the sum are checked, and overflow counts as no run.
    if (__builtin_mul_overflow(n, unit_.count(), &delta) ||
        __builtin_add_overflow(t.Instant().time_since_epoch().count(), delta, &ns)) {
      return Time();
    }
    // Inside the years every reading can be built from.
    static const int64_t lo = FromCivil(kFirstYear, 1, 2, 0, 0, 0, 0, nullptr).Instant().time_since_epoch().count();
    // The bounds lie a little inside the first and last year, which leaves room for a zone offset
    // to move the local date either way.
    static const int64_t hi = FromCivil(kLastYear, 12, 30, 0, 0, 0, 0, nullptr).Instant().time_since_epoch().count();
    if (ns < lo || ns > hi) return Time();
    return Time(TimePoint(std::chrono::nanoseconds(ns)), t.Location());
  }
  std::chrono::nanoseconds unit_;
  const char* one_;
  const char* many_;
  const char* positive_;
  const char* less_;
  int64_t limit_;
};

// Has no pattern to match: the time it is stepped from supplies the clock reading, and the text
// from Description depends on that time as well.
class daySchedule : public kind {
 public:
  daySchedule() : kind("day") {}
  std::string Description(const Time& t) const override {
    if (props.N == 1) return Sprintf("Every day at %s", clockText(t));
    return Sprintf("Every %d days at %s", props.N, clockText(t));
  }
  bool Includes(const Time&) const override { return true; }
  Time Next(const Time& t) const override { return addDays(t, props.N); }
  Time Prev(const Time& t) const override { return addDays(t, -props.N); }
  Status Validate() const override {
    if (props.N <= 0) return Unexpected(fail("Number of days must be positive."));
    if (props.N >= 36525) return Unexpected(fail("Number of days must be less than 36525."));
    return Ok();
  }
};

// The weekday is not a property; it is that of the time passed in, so stepping by whole weeks
// preserves it.
class weekSchedule : public kind {
 public:
  weekSchedule() : kind("week") {}
  std::string Description(const Time& t) const override {
    std::string on = Sprintf("%s at %s", weekdayName(t.Local().weekday), clockText(t));
    if (props.N == 1) return Sprintf("Every week on %s", on);
    return Sprintf("Every %d weeks on %s", props.N, on);
  }
  bool Includes(const Time&) const override { return true; }
  Time Next(const Time& t) const override { return step(t, props.N); }
  Time Prev(const Time& t) const override { return step(t, -props.N); }
  Status Validate() const override {
    if (props.N <= 0) return Unexpected(fail("Number of weeks must be positive."));
    if (props.N >= 5218) return Unexpected(fail("Number of weeks must be less than 5218."));
    return Ok();
  }

 private:
  static Time step(const Time& t, int64_t n) {
    // Far above the valid range of N, and there to keep 7 * n from overflowing on values that were
    // not validated.
    if (n > 1'000'000 || n < -1'000'000) return Time();
    return addDays(t, 7 * n);
  }
};

// Month and day come from the time passed in, as no property holds them.
class yearSchedule : public kind {
 public:
  yearSchedule() : kind("year") {}
  std::string Description(const Time& t) const override {
    Civil c = t.Local();
    std::string on = Sprintf("%s %d at %s", monthAbbrev(c.month), c.day, clockText(t));
    if (props.N == 1) return Sprintf("Every year on %s", on);
    return Sprintf("Every %d years on %s", props.N, on);
  }
  bool Includes(const Time&) const override { return true; }
  Time Next(const Time& t) const override { return step(t, props.N); }
  Time Prev(const Time& t) const override { return step(t, -props.N); }
  Status Validate() const override {
    if (props.N <= 0) return Unexpected(fail("Number of years must be positive."));
    if (props.N >= 100) return Unexpected(fail("Number of years must be less than 100."));
    return Ok();
  }

 private:
  static Time step(const Time& t, int64_t n) {
    // The bound makes the narrowing of n to int below lossless and keeps the year sum small.
    if (t.IsZero() || n > 10'000 || n < -10'000) return Time();
    Civil c = t.Local();
    // February 29 of a common year rolls into March 1.
    return onDate(t, c, c.year + static_cast<int>(n), c.month, c.day);
  }
};

// The kinds whose runs fall on days of a calendar pattern, searched one
// date at a time from t (weekday, dayofweek, semimonth).
class dayPatternSchedule : public kind {
 public:
  using kind::kind;
  // Looks at the date in t's zone and not at the time of day, so any time on a matching date
  // counts as a run.
  bool Includes(const Time& t) const override { return !t.IsZero() && on(t.Local()); }

 protected:
  // The pattern of the kind. It sees a date already read in the schedule's zone.
  virtual bool on(const Civil& date) const = 0;
  // The first of the dates t+dir, t+2*dir, ... (at most limit) that is on
  // the pattern, at t's clock reading.
  Time search(const Time& t, int dir, int limit) const {
    // The limit passed in must cover the widest gap between two runs, or a valid schedule would
    // seem to have none.
    if (t.IsZero()) return Time();
    Civil c = t.Local();
    for (int k = 1; k <= limit; k++) {
      // Each date is counted from t's own date, not from the previous candidate.
      Civil d = shiftDate(c, static_cast<int64_t>(dir) * k);
      if (on(d)) return atCivil(d, t.Location());
    }
    return Time();
  }
  // Prev starts from t when t is a run, else from the run after it.
  Time prevFrom(const Time& t, int limit) const {
    // Starting from a run means the limit needs to cover just one gap. For weekdays, a Sunday
    // moves on to Monday, and the search back from there reaches Friday on its third step.
    Time s = Includes(t) ? t : Next(t);
    return search(s, -1, limit);
  }
};

class weekdaySchedule : public dayPatternSchedule {
 public:
  weekdaySchedule() : dayPatternSchedule("weekday") {}
  std::string Description(const Time& t) const override { return Sprintf("Every weekday at %s", clockText(t)); }
  // Three days is the widest gap, from Friday to Monday.
  Time Next(const Time& t) const override { return search(t, 1, 3); }
  Time Prev(const Time& t) const override { return prevFrom(t, 3); }
  Status Validate() const override { return Ok(); }

 protected:
  bool on(const Civil& d) const override { return d.weekday >= 1 && d.weekday <= 5; }
};

class dayOfWeekSchedule : public dayPatternSchedule {
 public:
  explicit dayOfWeekSchedule(std::shared_ptr<zqlog::Logger> logger)
      : dayPatternSchedule("dayofweek"), logger_(std::move(logger)) {}
  std::string Description(const Time& t) const override {
    std::string names;
    for (size_t i = 0; i < props.Days.size(); i++) {
      if (i > 0) names += ", ";
      names += weekdayName(props.Days[i]);
    }
    return Sprintf("Every week on %s at %s", names, clockText(t));
  }
  Time Next(const Time& t) const override {
    // Seven steps reach each weekday once, ending on t's own: with Days [1] a Monday finds the
    // Monday after. A miss therefore means that Days holds no number from 0 to 6.
    Time u = search(t, 1, 7);
    // A zero t has no next run by definition, so it is not logged as a miss.
    if (u.IsZero() && !t.IsZero()) logMiss("next");
    return u;
  }
  Time Prev(const Time& t) const override {
    Time s = Includes(t) ? t : Next(t);
    // Next has already logged this miss, so returning here avoids a second message. That logging
    // is why this method does not use prevFrom.
    if (s.IsZero()) return Time();
    Time u = search(s, -1, 7);
    if (u.IsZero()) logMiss("prev");
    return u;
  }
  Status Validate() const override {
    if (props.Days.empty()) return Unexpected(fail("No days selected."));
    // Limits the count, not repetition: [1,1] is accepted, and the repeat changes nothing in the
    // search.
    if (props.Days.size() > 7) return Unexpected(fail("Can't select more than 7 days."));
    for (int64_t d : props.Days) {
      if (d < 0 || d > 6) return Unexpected(fail("Invalid day -- all days must be between 0 and 6."));
    }
    return Ok();
  }

 protected:
  bool on(const Civil& d) const override {
    return std::find(props.Days.begin(), props.Days.end(), d.weekday) != props.Days.end();
  }

 private:
  void logMiss(const char* which) const {
    // The logger is optional; without one a miss shows only as a zero Time.
    if (logger_ == nullptr) return;
    logger_->Errorf(std::string("Error: could not find ") + which + " occurrence of dayOfWeek schedule: %+v",
                    Sprintf("{Days:%v}", props.Days));
  }
  std::shared_ptr<zqlog::Logger> logger_;
};

class semiMonthSchedule : public dayPatternSchedule {
 public:
  semiMonthSchedule() : dayPatternSchedule("semimonth") {}
  std::string Description(const Time& t) const override {
    if (props.First) return Sprintf("The 1st and 15th of every month at %s", clockText(t));
    return Sprintf("The 14th and last day of every month at %s", clockText(t));
  }
  // The widest gap in either form is 17 days, from the 15th to the 1st or from the 14th to the
  // 31st, so 31 steps are ample.
  Time Next(const Time& t) const override { return search(t, 1, 31); }
  Time Prev(const Time& t) const override { return prevFrom(t, 31); }
  Status Validate() const override { return Ok(); }

 protected:
  bool on(const Civil& d) const override {
    if (props.First) return d.day == 1 || d.day == 15;
    // The last day depends on the year as well: February 2024 runs on the 14th and the 29th.
    return d.day == 14 || d.day == daysIn(d.month, d.year);
  }
};

class dayOfMonthSchedule : public kind {
 public:
  dayOfMonthSchedule() : kind("dayofmonth") {}
  std::string Description(const Time& t) const override {
    if (props.N == 1) return Sprintf("Every month on the %s at %s", ordinal(props.Day), clockText(t));
    return Sprintf("Every %d months on the %s at %s", props.N, ordinal(props.Day), clockText(t));
  }
  bool Includes(const Time& t) const override { return !t.IsZero() && t.Local().day == props.Day; }
  Status Validate() const override {
    if (props.Day < 1 || props.Day > 31) return Unexpected(fail("Invalid day number"));
    if (props.N <= 0) return Unexpected(fail("Invalid number of months"));
    if (props.N >= 1200) return Unexpected(fail("Number of months must be less than 1200."));
    return Ok();
  }

  // Month by month: a month too short for Day counts as a month, and when
  // it is the N-th the count starts again from it, so the grid never
  // shifts. The search ends at the clock's range (long after any run of a
  // valid schedule).
  Time Next(const Time& t) const override {
    // The range check comes before Day is narrowed to int, since the value may not have been
    // validated.
    if (t.IsZero() || props.Day < 1 || props.Day > 31) return Time();
    Civil c = t.Local();
    int day = static_cast<int>(props.Day);
    // Off the grid N plays no part. With Day 31, 10 February leads to 31 March, because February
    // is too short to hold the day.
    if (c.day != day) {
      // A first run: simply the next day numbered Day.
      if (c.day < day && daysIn(c.month, c.year) >= day) return onDate(t, c, c.year, c.month, day);
      for (int64_t k = 1;; k++) {
        auto [y, m] = addMonths(c.year, c.month, k);
        if (y > kLastYear) return Time();
        if (daysIn(m, y) >= day) return onDate(t, c, y, m, day);
      }
    }
    // From here t is a run, and the N-th month after it is wanted. Day 31 with N of 2 goes from 31
    // January past February to 31 March.
    int64_t count = props.N;
    for (int64_t k = 1;; k++) {
      auto [y, m] = addMonths(c.year, c.month, k);
      if (y > kLastYear) return Time();
      count--;
      if (daysIn(m, y) >= day) {
        if (count <= 0) return onDate(t, c, y, m, day);
      } else if (count <= 0) {
        // With Day 30 and N of 2 from 30 December, February is the second month but too short. The
        // count starts again there, and the next run is 30 April, still an even number of months
        // from December.
        count = props.N;
      }
    }
  }
  Time Prev(const Time& t) const override {
    if (t.IsZero() || props.Day < 1 || props.Day > 31) return Time();
    // A time between runs first moves on to the next run, so the months are counted back from a
    // point on the grid.
    Time s = t.Local().day == props.Day ? t : Next(t);
    if (s.IsZero()) return Time();
    Civil c = s.Local();
    int day = static_cast<int>(props.Day);
    int64_t count = props.N;
    for (int64_t k = 1;; k++) {
      auto [y, m] = addMonths(c.year, c.month, -k);
      // Ends the loop when no earlier month fits, which would otherwise run without end.
      if (y < kFirstYear) return Time();
      count--;
      if (daysIn(m, y) >= day) {
        if (count <= 0) return onDate(s, c, y, m, day);
      } else if (count <= 0) {
        count = props.N;
      }
    }
  }
};

class dayWeekOfMonthSchedule : public kind {
 public:
  dayWeekOfMonthSchedule() : kind("dayweekofmonth") {}
  std::string Description(const Time& t) const override {
    if (props.N == 1) {
      return Sprintf("The %s %s of every month at %s", ordinal(props.Week), weekdayName(props.Day), clockText(t));
    }
    return Sprintf("The %s %s of every %d months at %s", ordinal(props.Week), weekdayName(props.Day), props.N,
                   clockText(t));
  }
  bool Includes(const Time& t) const override {
    if (t.IsZero()) return false;
    Civil c = t.Local();
    int d = candidate(c.year, c.month);
    // candidate gives 0 when the month lacks the weekday, so a month without a fifth Friday has no
    // run.
    return d != 0 && d == c.day;
  }
  Status Validate() const override {
    if (props.Day < 0 || props.Day > 6) return Unexpected(fail("Invalid day selected."));
    if (props.Week < 1 || props.Week > 5) return Unexpected(fail("Invalid week number selected."));
    if (props.N <= 0) return Unexpected(fail("Invalid number of months"));
    if (props.N >= 1200) return Unexpected(fail("Number of months must be less than 1200."));
    return Ok();
  }
  Time Next(const Time& t) const override {
    if (t.IsZero() || !possible()) return Time();
    // Decides whether N counts: from a run the N-th month is wanted, from another time simply the
    // first later candidate.
    bool a = Includes(t);
    int64_t count = props.N;
    Civil c = t.Local();
    // Starts at t's own month, since the wanted day may still lie ahead in it. For the second
    // Tuesday with N of 3, 9 January 2024 counts February and March and returns 9 April.
    for (int64_t k = 0;; k++) {
      auto [y, m] = addMonths(c.year, c.month, k);
      if (y > kLastYear) return Time();
      int d = candidate(y, m);
      if (d != 0) {
        // Only t's own month can hold a candidate that is not later than t,
        // so the instant is made for it and for the result alone.
        bool later = k >= 1 || d > c.day;
        // On the same day the instants decide. Building t's own reading again normally gives t,
        // which is not later, so the search moves on to the next month.
        if (k == 0 && d == c.day) later = onDate(t, c, y, m, d).After(t);
        if (later) {
          if (!a) return onDate(t, c, y, m, d);
          count--;
          if (count <= 0) return onDate(t, c, y, m, d);
        }
      } else if (k >= 1) {
        count--;
        // When the N-th month lacks the day, counting restarts from that month, which keeps the
        // later runs on the same month grid.
        if (count <= 0) count = props.N;
      }
    }
  }
  Time Prev(const Time& t) const override {
    if (t.IsZero() || !possible()) return Time();
    // As with Next, the months must be counted from a run, so other times move forward to one
    // first.
    Time s = Includes(t) ? t : Next(t);
    if (s.IsZero()) return Time();
    Civil c = s.Local();
    int64_t count = props.N;
    for (int64_t k = 1;; k++) {
      auto [y, m] = addMonths(c.year, c.month, -k);
      if (y < kFirstYear) return Time();
      int d = candidate(y, m);
      // Counted before the candidate is looked at, so months without the weekday take their place
      // in the grid too.
      count--;
      if (d != 0) {
        if (count <= 0) return onDate(s, c, y, m, d);
      } else if (count <= 0) {
        count = props.N;
      }
    }
  }

 private:
  // Keeps impossible values out of the month searches, which would otherwise try month after month
  // up to the edge of the range for nothing.
  bool possible() const { return props.Week >= 1 && props.Week <= 5 && props.Day >= 0 && props.Day <= 6; }
  // The day of the month of the Week-th weekday Day, or 0.
  int candidate(int y, int m) const {
    if (!possible()) return 0;
    int first = weekdayOf(y, m, 1);
    // The remainder is the distance from the 1st to the first wanted weekday, and adding 7 keeps
    // it from going negative. January 2024 begins on Monday, so Week 2 with Day 2 gives 1 + 1 + 7
    // = 9. For the fifth Friday of April 2024 it is 1 + 4 + 28 = 33, past the month's end, so the
    // result is 0.
    int d = 1 + static_cast<int>((props.Day - first + 7) % 7) + 7 * static_cast<int>(props.Week - 1);
    return d <= daysIn(m, y) ? d : 0;
  }
};

// Kind names are matched exactly, case included, and an unknown one gives null. Each call makes a
// new object, because its properties are filled in afterwards. A kind added here also needs its
// entry in the property table of PropertiesToSchedule and its rule in the export.
std::shared_ptr<kind> newKind(const std::shared_ptr<zqlog::Logger>& logger, std::string_view name) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (name == "minute") {
    return std::make_shared<fixedStepSchedule>("minute", minutes(1), "Every minute", "Every %d minutes",
                                               "Number of minutes must be positive.",
                                               "Number of minutes must be less than 52594920.", 52594920);
  }
  if (name == "hour") {
    return std::make_shared<fixedStepSchedule>("hour", hours(1), "Every hour", "Every %d hours",
                                               "Number of hours must be positive.",
                                               "Number of hours must be less than 876582.", 876582);
  }
  if (name == "day") return std::make_shared<daySchedule>();
  if (name == "weekday") return std::make_shared<weekdaySchedule>();
  if (name == "week") return std::make_shared<weekSchedule>();
  if (name == "dayofweek") return std::make_shared<dayOfWeekSchedule>(logger);
  if (name == "semimonth") return std::make_shared<semiMonthSchedule>();
  if (name == "dayofmonth") return std::make_shared<dayOfMonthSchedule>();
  if (name == "dayweekofmonth") return std::make_shared<dayWeekOfMonthSchedule>();
  if (name == "year") return std::make_shared<yearSchedule>();
  return nullptr;
}

}  // namespace

namespace internal {
// The cast is unchecked and holds just for schedules built on kind, as those from newKind are. The
// reference is valid as long as s is.
const Properties& PropertiesOf(const Schedule& s) { return static_cast<const kind&>(s).props; }
}  // namespace internal

Result<std::shared_ptr<const Schedule>> PropertiesToSchedule(std::shared_ptr<zqlog::Logger> logger,
                                                             std::string_view kindName, std::string_view properties) {
  auto k = newKind(logger, kindName);
  if (k == nullptr) return Unexpected(errors::New("Invalid schedule type."));
  Properties& p = k->props;
  // The table points into k's own properties, so the reader fills the new object in place. A
  // property missing from the text keeps the value it has in a fresh Properties.
  std::vector<Property> props;
  if (kindName == "dayofweek") {
    props = {{"Days", P::IntList, &p.Days}};
  } else if (kindName == "semimonth") {
    props = {{"First", P::Bool, &p.First}};
  } else if (kindName == "dayofmonth") {
    props = {{"Day", P::Int, &p.Day}, {"N", P::Int, &p.N}};
  } else if (kindName == "dayweekofmonth") {
    props = {{"Week", P::Int, &p.Week}, {"Day", P::Int, &p.Day}, {"N", P::Int, &p.N}};
  } else if (kindName != "weekday") {
    // Minute, hour, day, week and year share the single property N.
    props = {{"N", P::Int, &p.N}};
  }
  // Weekday has no properties, so its table is empty and the members of its object are ignored;
  // the text must still parse. On an error the half-filled object is dropped here and not
  // returned.
  HY_TRY(internal::readProperties(properties, props, kindName == "weekday"));
  return std::shared_ptr<const Schedule>(std::move(k));
}

}  // namespace halyard::schedule::schedutil
