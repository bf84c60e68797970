/*
 * Feeds list kinds several texts in a row and checks order, duplicates and what a failure leaves.
 * The helpers take the list by reference, so successive calls build up one object as repeated
 * lines of a file would. File lines and flags add a single entry per call, whereas an environment
 * text is split at commas and may add several.
 */
#include "config/kinds_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/kinds.h"
#include "logger/debug/regions.h"

namespace halyard::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class K>
Status fileLine(K& v, std::string_view text) {
  return OpsFor<K>::kOps.fromFile(&v, text, /*blank=*/false);
}

// Takes the whole variable in one call; the operation does the splitting.
template <class K>
Status envVar(K& v, std::string_view text) {
  return OpsFor<K>::kOps.fromEnv(&v, text);
}

TEST(DisabledProtocolsTest, GrowsFromDefaultsWithTrimmedCanonicalEntries) {
  DisabledProtocolsType v = DefaultDisabledProtocols();
  ASSERT_TRUE(fileLine(v, "  Websocket \t").has_value());
  ASSERT_TRUE(fileLine(v, "xdr-polling").has_value());
  ASSERT_TRUE(v.Set("JSONP-POLLING").has_value());
  ASSERT_TRUE(fileLine(v, "\u00A0eventsource\u3000").has_value());  // Unicode blanks trimmed too
  // Four parses add three entries, because "xdr-polling" is already third among the defaults and
  // stays there. New entries follow in the order they were read.
  EXPECT_THAT(v.Items(),
              ElementsAre("htmlfile", "xdr-streaming", "xdr-polling", "websocket", "jsonp-polling", "eventsource"));
  EXPECT_EQ(v.String(), "htmlfile,xdr-streaming,xdr-polling,websocket,jsonp-polling,eventsource");
}

// The message names the public transports alone, since the "config" debug region is off here. The
// defaults are internal values, so they are not listed although they are accepted.
TEST(DisabledProtocolsTest, UnknownTransportEmptiesTheList) {
  DisabledProtocolsType v = DefaultDisabledProtocols();
  Status st = fileLine(v, " carrier-pigeon ");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "invalid DisabledProtocols value 'carrier-pigeon'. Allowed values are [websocket xhr-streaming "
            "eventsource iframe-eventsource iframe-htmlfile xhr-polling iframe-xhr-polling jsonp-polling]");
  EXPECT_TRUE(v.Items().empty());
}

TEST(DebugLogTest, AddsEachRegionOnceAndKeepsListOnFailure) {
  DebugLogType v;
  ASSERT_TRUE(fileLine(v, "config").has_value());
  ASSERT_TRUE(fileLine(v, "LDAP").has_value());
  // Resolves to "config", which is already present, so the call succeeds without adding anything.
  ASSERT_TRUE(v.Set("Config").has_value());
  EXPECT_THAT(v.Items(), ElementsAre("config", "ldap"));
  EXPECT_EQ(v.String(), "config ldap");
  EXPECT_THAT(v.DebugRegions(), ElementsAre(logger::debug::Config, logger::debug::LDAP));

  Status st = fileLine(v, "nosuchregion");
  ASSERT_FALSE(st.has_value());
  // The internal list is every region name, in the registry's order.
  EXPECT_THAT(st.error().Message(), StartsWith("invalid DebugLog value 'nosuchregion'. Allowed internal values are ["));
  // One known region is looked for instead of the full list, so the test does not depend on which
  // other regions are registered.
  EXPECT_THAT(st.error().Message(), HasSubstr("proxy"));
  EXPECT_THAT(v.Items(), ElementsAre("config", "ldap"));
}

TEST(DebugLogTest, NameThatIsNoLongerARegionMapsToZero) {
  // The constructor does not check names, which is how an unregistered one gets in. It still takes
  // its place in the result, so numbers and names line up by position.
  DebugLogType v({"config", "retired"});
  EXPECT_THAT(v.DebugRegions(), ElementsAre(logger::debug::Config, 0));
}

TEST(ListKindsEnvTest, PiecesPassTheKindRuleBeforeAnyIsStored) {
  // Debug names are not trimmed, so a blank after the comma fails.
  DebugLogType debug;
  // Splits into "config" and " proxy". The second piece fails, and the list stays empty even
  // though the first was valid, so no piece is stored until all have passed.
  Status st = envVar(debug, "config, proxy");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("invalid DebugLog value ' proxy'."));
  EXPECT_TRUE(debug.Items().empty());
  ASSERT_TRUE(envVar(debug, "config,proxy").has_value());
  EXPECT_THAT(debug.Items(), ElementsAre("config", "proxy"));

  // Transports are trimmed for the check.
  DisabledProtocolsType protocols = DefaultDisabledProtocols();
  // The variable adds to the defaults instead of replacing them.
  ASSERT_TRUE(envVar(protocols, "websocket, eventsource").has_value());
  EXPECT_THAT(protocols.Items(),
              ElementsAre("htmlfile", "xdr-streaming", "xdr-polling", "websocket", "eventsource"));
}

TEST(AppModeSliceTest, ExactNamesAddedOnceAndFailureKeepsList) {
  AppModeSlice v;
  ASSERT_TRUE(fileLine(v, "python-dash").has_value());
  ASSERT_TRUE(fileLine(v, "static").has_value());
  ASSERT_TRUE(fileLine(v, "python-dash").has_value());
  // Modes match by exact case, unlike the other two lists, so this is an error and not a
  // duplicate.
  Status st = fileLine(v, "Python-Dash");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Unrecognized app mode: Python-Dash");
  EXPECT_THAT(v.Items(), ElementsAre("python-dash", "static"));
  EXPECT_TRUE(v.Contains(worker::apptypes::AppMode::PythonDash));
  EXPECT_FALSE(v.Contains(worker::apptypes::AppMode::PythonAPI));
}

}  // namespace
}  // namespace halyard::config
