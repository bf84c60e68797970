#include "config/accessors.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/defaults.h"
#include "config/observability.h"
#include "util/testing/env.h"

namespace halyard::config {
namespace {

using util::testing::ScopedEnv;

TEST(AccessorsTest, JobAndGitCacheDirectories) {
  Configuration c;
  c.Server.jobsDir = "/d/jobs";
  EXPECT_EQ(JobDir(c.Server, 42, "k1"), "/d/jobs/42/k1");

  c.Server.gitCacheDir = "/d/git";
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://h:8443/team/sub/repo.git", "/d/git/h/377ffccc5c561962c76fc998cc23d9c69763852ee858fd0a7479ca8e5dbca60b"},
      {"https://h", "/d/git/h/ecffbe29a2ad0967a2ce50771d65925bc798dfdb80adc2a4085bff9ede606420"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.url);
    auto dir = c.GitRepositoryCacheDir(cs.url);
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    EXPECT_EQ(*dir, cs.want);
  }
  EXPECT_FALSE(c.GitRepositoryCacheDir("https://h/%zz").has_value());
}

TEST(AccessorsTest, OnlyTheExactAdministratorRoleGetsTheAdministratorsLimit) {
  ApplicationConfig a;
  a.MostPermissiveAccessType = AccessType("logged_in");
  a.AdminMostPermissiveAccessType = AccessType("all");
  for (auto [role, want] : {std::pair{"administrator", "all"}, {"publisher", "logged_in"}, {"viewer", "logged_in"},
                            {"Administrator", "logged_in"}}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(GetMostPermissiveAccessType(a, role).String(), want);
  }
}

TEST(AccessorsTest, IssuerChecksAndGroupProvisioning) {
  OAuth2Config o;
  o.OpenIDConnectIssuer = GoogleOIDCIssuer();
  EXPECT_TRUE(IsGoogle(o));
  EXPECT_FALSE(IsOkta(o));
  o.OpenIDConnectIssuer = "https://corp.okta.example";
  EXPECT_TRUE(IsOkta(o));
  EXPECT_FALSE(IsGoogle(o));
  o.OpenIDConnectIssuer = "https://corp.Okta.example";
  EXPECT_FALSE(IsOkta(o));

  LDAPConfig l;
  l.GroupsByUniqueId = true;
  EXPECT_TRUE(Validate(l).has_value());
  l.GroupsAutoProvision = true;
  ASSERT_FALSE(Validate(l).has_value());
  EXPECT_EQ(Validate(l).error().Message(),
            "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the "
            "Halyard Server API");
}

TEST(AccessorsTest, ExecutionModelPredicatesOverTheFiveModels) {
  struct Case {
    std::string name;
    bool launcher, local, kube, kubernetes, unmounted;
    bool native, launcherLocal, launcherKube, offHost, unprivilegedGit, onHost;
  };
  const Case cases[] = {
      {"native", false, false, false, false, false, true, false, false, false, false, true},
      {"unmounted", false, false, false, false, true, false, false, false, false, true, true},
      {"launcher local", true, true, false, false, false, false, true, false, false, false, true},
      {"launcher kubernetes", true, false, true, false, false, false, false, true, true, true, false},
      {"kubernetes", false, false, false, true, false, false, false, false, true, true, false},
      // Unmounted execution keeps content on the host even beside Kubernetes.
      {"kubernetes, unmounted", false, false, false, true, true, false, false, false, true, true, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Configuration c;
    c.Launcher.Enabled = cs.launcher;
    c.Launcher.Local = cs.local;
    c.Launcher.Kubernetes = cs.kube;
    c.Kubernetes.Enabled = cs.kubernetes;
    c.Applications.UnmountedExecution = cs.unmounted;
    EXPECT_EQ(c.IsNativeExecution(), cs.native);
    EXPECT_EQ(c.IsUnmountedExecution(), cs.unmounted);
    EXPECT_EQ(c.IsLauncherExecution(), cs.launcher);
    EXPECT_EQ(c.IsLauncherLocalExecution(), cs.launcherLocal);
    EXPECT_EQ(c.IsLauncherKubernetesExecution(), cs.launcherKube);
    EXPECT_EQ(c.IsKubernetesExecution(), cs.kubernetes);
    EXPECT_EQ(c.IsOffHostExecution(), cs.offHost);
    EXPECT_EQ(c.GitProcsAreUnprivileged(), cs.unprivilegedGit);
    EXPECT_EQ(c.IsOnHostExecution(), cs.onHost);
  }
}

TEST(AccessorsTest, DeprecatedMetricsSettingsFallBackWhenAbsent) {
  ScopedEnv tmp("TMPDIR", "/scratch");
  MetricsConfig m;
  EXPECT_FALSE(Enabled(m));
  EXPECT_FALSE(RRDEnabled(m));
  EXPECT_EQ(Interval(m), halyard::Duration(std::chrono::seconds(60)));
  EXPECT_EQ(GraphitePort(m), 2003);
  EXPECT_EQ(GraphiteHost(m), "127.0.0.1");
  EXPECT_EQ(DomainSocket(m), "/scratch/halyard-server/corvel-monitor.socket");
  {
    ScopedEnv empty("TMPDIR", "");
    EXPECT_EQ(DomainSocket(m), "/tmp/halyard-server/corvel-monitor.socket");
  }
  m.EnabledDeprecated = true;
  EXPECT_TRUE(RRDEnabled(m));
  m.RRDEnabledDeprecated = false;
  EXPECT_FALSE(RRDEnabled(m));
  m.GraphitePortDeprecated = PortNumber(2004);
  EXPECT_EQ(GraphitePort(m), 2004);
}

TEST(AccessorsTest, CollectorsNeedAPrometheusListener) {
  MetricsConfig m;
  m.PrometheusCollectorApplicationsEnabled = m.PrometheusCollectorBuildEnabled = true;
  m.PrometheusCollectorPlatformRuntimeEnabled = m.PrometheusCollectorQueueEnabled = true;
  m.PrometheusCollectorOTelEnabled = true;
  m.PrometheusCollectorHTTPEnabled = false;
  m.HTTPRequestLatencyEnabled = true;
  EXPECT_FALSE(PrometheusEnabled(m));
  EXPECT_FALSE(ApplicationsEnabled(m) || BuildEnabled(m) || HTTPEnabled(m) || PlatformRuntimeEnabled(m) ||
               QueueEnabled(m) || OTelEnabled(m));
  m.PrometheusUnixDomainSocket = "/run/metrics.sock";
  EXPECT_TRUE(HTTPEnabled(m));
  m.HTTPRequestLatencyEnabled = false;
  EXPECT_FALSE(HTTPEnabled(m));
  EXPECT_TRUE(ApplicationsEnabled(m) && QueueEnabled(m) && OTelEnabled(m));
}

TEST(AccessorsTest, RecordValuesDerivedOnEachCall) {
  Configuration c;
  EXPECT_EQ(c.GetRPackageRepositories(), "");
  c.RPackageRepository["CRAN"].URL = "https://cran.example";
  c.RPackageRepository["Bio"].URL = "https://bio.example";
  const std::string repos = c.GetRPackageRepositories();
  EXPECT_TRUE(repos == "Bio=https://bio.example,CRAN=https://cran.example" ||
              repos == "CRAN=https://cran.example,Bio=https://bio.example")
      << repos;

  c.Buildpacks.ContentImageRepository = "reg/content";
  EXPECT_EQ(TargetContentImage(c.Buildpacks, "abc-123", 7), "reg/content:abc-123-7");
  c.Authentication.Provider = AuthProvider("password");
  EXPECT_TRUE(IsPassword(c.Authentication));
}

TEST(AccessorsTest, AzureSignInOnlyWithAClientIdAndBuiltOnce) {
  Configuration c;
  c.Postgres.AzureClientSecret.SetValue("s3cret");
  c.Postgres.AzureTenantId = "tenant-1";
  EXPECT_EQ(c.AzureClient(), nullptr);

  Configuration with;
  with.Postgres.AzureClientId = "app-1";
  with.Postgres.AzureClientSecret.SetValue("s3cret");
  with.Postgres.AzureTenantId = "tenant-1";
  auto client = with.AzureClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->ClientID, "app-1");
  EXPECT_EQ(client->ClientSecret, "s3cret");
  EXPECT_EQ(client->TokenURL, "https://login.microsoftonline.com/tenant-1/oauth2/v2.0/token");
  ASSERT_EQ(client->Scopes.size(), 1u);
  EXPECT_TRUE(client->Scopes[0].ends_with("/.default"));
  EXPECT_TRUE(client->AuthInParams);
  EXPECT_EQ(with.AzureClient(), client);
}

TEST(ObservabilityTest, EndpointsAndSwitches) {
  struct Case {
    std::string name;
    const char* env;
    bool enabled, persistence, prometheus, configuredDefault;
    bool logs, traces, metrics;
    std::string defaultEndpoint;
  };
  const Case cases[] = {
      {"variable alone", "http://collector:4318", true, false, false, false, true, true, true,
       "http://collector:4318"},
      {"configured default wins", "http://collector:4318", true, false, false, true, false, false, false,
       "http://mine:4318"},
      {"nothing but persistence", "", true, true, false, false, false, true, false, ""},
      {"prometheus with the collector", "", true, false, true, false, false, false, true, ""},
      {"telemetry off", "http://collector:4318", false, true, true, false, false, false, false,
       "http://collector:4318"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ScopedEnv env("OTEL_EXPORTER_OTLP_ENDPOINT", cs.env);
    Configuration c;
    // The template's flags are all on, as the server's defaults have them.
    c.Default_OTLPEndpoint.Logs = c.Default_OTLPEndpoint.Traces = c.Default_OTLPEndpoint.Metrics = true;
    c.Metrics.PrometheusCollectorOTelEnabled = true;
    c.OpenTelemetry.Enabled = cs.enabled;
    c.OpenTelemetry.PersistenceEnabled = cs.persistence;
    if (cs.prometheus) c.Metrics.PrometheusListen = ":9090";
    if (cs.configuredDefault) {
      OTLPEndpointConfig mine;
      mine.Endpoint = "http://mine:4318";
      mine.Logs = mine.Traces = mine.Metrics = false;
      c.OTLPEndpoint["default"] = mine;
    }
    auto endpoints = c.GetOTLPEndpoints();
    if (cs.defaultEndpoint.empty()) {
      EXPECT_TRUE(endpoints.empty());
    } else {
      ASSERT_TRUE(endpoints.contains("default"));
      EXPECT_EQ(endpoints["default"].Endpoint, cs.defaultEndpoint);
    }
    EXPECT_EQ(c.LoggingEnabled(), cs.logs);
    EXPECT_EQ(c.TracingEnabled(), cs.traces);
    EXPECT_EQ(c.MetricsEnabled(), cs.metrics);
  }
}

TEST(ObservabilityTest, AnEndpointWithoutURLCountsButDoesNotValidate) {
  ScopedEnv env("OTEL_EXPORTER_OTLP_ENDPOINT", nullptr);
  Configuration c;
  c.OpenTelemetry.Enabled = true;
  OTLPEndpointConfig noURL;
  noURL.Logs = true;
  c.OTLPEndpoint["empty"] = noURL;
  EXPECT_TRUE(c.LoggingEnabled());
  ASSERT_FALSE(Validate(c.OTLPEndpoint["empty"]).has_value());
  EXPECT_EQ(Validate(c.OTLPEndpoint["empty"]).error().Message(), "endpoint URL is required");
}

}  // namespace
}  // namespace halyard::config
