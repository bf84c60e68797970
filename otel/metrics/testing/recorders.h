// For tests of the recorders' callers: makes every recorder group once on
// the process-wide delegating provider, so a recording provider installed
// later with api::SetMeterProvider sees their measurements. Only tests
// include this.
#pragma once

namespace halyard::otel::metrics::testing {

// Idempotent; safe to call from every test.
void InstallRecorders();

}  // namespace halyard::otel::metrics::testing
