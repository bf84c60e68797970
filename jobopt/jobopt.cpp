/*
 * Each maker captures its value in a closure that writes one field; Apply runs the closures over a
 * fresh record, so when two set the same field the later one wins.
 */
#include "jobopt/jobopt.h"

namespace halyard::jobopt {

Option QueuedTime(std::chrono::system_clock::time_point t) {
  return [t](Options& o) { o.QueuedTime = t; };
}

Option QueueName(std::string name) {
  return [name = std::move(name)](Options& o) { o.QueueName = name; };
}

Option ScheduledTime(std::chrono::system_clock::time_point t) {
  return [t](Options& o) { o.ScheduledTime = t; };
}

Option Metadata(std::string bytes) {
  return [bytes = std::move(bytes)](Options& o) { o.Metadata = bytes; };
}

Options Apply(const std::vector<Option>& options) {
  Options o;
  for (const Option& f : options) {
    if (f) f(o);
  }
  return o;
}

}  // namespace halyard::jobopt
