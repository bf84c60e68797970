#include "kubernetes/resources.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>

#include "kubernetes/quantity.h"
#include "util/fmt.h"
#include "util/json.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {

namespace {

constexpr size_t kSniffBytes = 1024;
constexpr int64_t kDefaultTTLSeconds = 300;

// ---- Bases ----------------------------------------------------------------

// A plain YAML scalar as the JSON value YAML 1.2's core schema gives it.
Object plainScalar(const std::string& s) {
  static const std::regex kInt("^[-+]?[0-9]+$");
  static const std::regex kFloat("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (std::regex_match(s, kInt)) {
    int64_t v = 0;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    if (std::from_chars(b, s.data() + s.size(), v).ec == std::errc()) return v;
  }
  if (std::regex_match(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  return s;
}

Object fromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Object o = Object::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = fromYAML(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      Object a = Object::array();
      for (const auto& e : n) a.push_back(fromYAML(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      // Quoted scalars carry the non-specific tag "!" and stay texts.
      return n.Tag() == "!" ? Object(n.Scalar()) : plainScalar(n.Scalar());
    default:
      return nullptr;
  }
}

Object& child(Object& o, const char* key) {
  if (!o.is_object()) o = Object::object();
  Object& c = o[key];
  if (!c.is_object()) c = Object::object();
  return c;
}

// Sets every pair of extra over the map at o[key], made when absent.
void mergeMap(Object& o, const char* key, const launcher::StringMap& extra) {
  Object& m = child(o, key);
  if (extra) {
    for (const auto& [k, v] : *extra) m[k] = v;
  }
}

void logRequest(const halyard::Context& ctx, const zqlog::DebugLogger& logger, std::string_view what, const Object& obj) {
  if (!logger.Enabled()) return;
  logger.DebugfCtx(ctx, "%s: %s", what, util::MarshalJSON(obj));
}

std::string sourceText(const launcher::MountSource& src) {
  struct visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const launcher::HostMount& m) const { return Sprintf("{Path:%s}", m.Path); }
    std::string operator()(const launcher::NFSMount& m) const { return Sprintf("{Host:%s Path:%s}", m.Host, m.Path); }
    std::string operator()(const launcher::KubernetesPersistentVolumeClaimMount& m) const {
      return Sprintf("{ClaimName:%s SubPath:%s}", m.ClaimName, m.SubPath);
    }
    std::string operator()(const launcher::RawMountSource& m) const { return Sprintf("{json:%s}", m.json); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(visitor{}, src.Source);
}

Result<int64_t> parseID(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Unexpected(errors::New(Sprintf("strconv.ParseInt: parsing %q: invalid syntax", text)));
  }
  return v;
}

class systemUserGroupProvider final : public UserGroupProvider {
 public:
  Result<User> LookupUser(const std::string& name) const override {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (found == nullptr) {
      if (rc != 0) return Unexpected(errors::New(Sprintf("user: lookup username %s: %s", name, std::strerror(rc))));
      return Unexpected(errors::New(Sprintf("user: unknown user %s", name)));
    }
    User u{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), {}};
    int n = 64;
    std::vector<gid_t> groups(n);
    while (::getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &n) < 0) groups.resize(n);
    groups.resize(n);
    for (gid_t g : groups) u.GroupIds.push_back(std::to_string(g));
    return u;
  }
  Result<std::string> LookupGroup(const std::string& name) const override {
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (found == nullptr) {
      if (rc != 0) return Unexpected(errors::New(Sprintf("group: lookup groupname %s: %s", name, std::strerror(rc))));
      return Unexpected(errors::New(Sprintf("group: unknown group %s", name)));
    }
    return std::to_string(gr.gr_gid);
  }
};

}  // namespace

std::string ServiceAccountLabelKey() { return std::string(launcher::kLabelPrefix) + "service-account"; }

std::shared_ptr<const UserGroupProvider> SystemUserGroupProvider() {
  static const auto provider = std::make_shared<const systemUserGroupProvider>();
  return provider;
}

Result<Object> LoadResource(const std::optional<std::string>& text, std::string_view what) {
  if (!text) return Object::object();
  const std::string_view head = std::string_view(*text).substr(0, kSniffBytes);
  const size_t first = head.find_first_not_of(" \t\r\n");
  auto failed = [&](const Error& e) { return Unexpected(Errorf("failed to parse %s resource base: %w", what, e)); };
  Object obj;
  if (first != std::string_view::npos && head[first] == '{') {
    // Only the first JSON value counts, as with the first YAML document.
    std::string_view rest = std::string_view(*text).substr(first);
    auto parsed = util::ParseJSON(rest);
    if (!parsed) return failed(parsed.error());
    obj = std::move(*parsed);
  } else {
    try {
      obj = fromYAML(YAML::Load(*text));
    } catch (const YAML::Exception& e) {
      return failed(errors::New(e.what()));
    }
  }
  if (obj.is_null()) return Object::object();
  if (!obj.is_object()) return failed(errors::New("the base is not an object"));
  return obj;
}

Result<ResourceMaps> ConfigureResources(const std::optional<std::vector<launcher::ResourceLimit>>& limits) {
  ResourceMaps out;
  if (!limits) return out;
  for (const launcher::ResourceLimit& l : *limits) {
    auto q = ParseQuantity(l.Value);
    if (!q) return Unexpected(Errorf("invalid resource value %q for %s: %w", l.Value, l.Type, q.error()));
    std::string value = *q;
    const bool memory = l.Type == "memory" || l.Type == "Memory Request";
    // Off-host memory settings are whole megabytes; a bare "2" would be 2 bytes.
    if (memory && value.find_first_not_of("+-0123456789.") == std::string::npos) value += "M";
    if (l.Type == "cpuCount") {
      out.Limits["cpu"] = value;
    } else if (l.Type == "CPU Request") {
      out.Requests["cpu"] = value;
    } else if (l.Type == "memory") {
      out.Limits["memory"] = value;
    } else if (l.Type == "Memory Request") {
      out.Requests["memory"] = value;
    } else if (l.Type == "NVIDIA GPUs") {
      out.Limits["nvidia.com/gpu"] = value;
    } else if (l.Type == "AMD GPUs") {
      out.Limits["amd.com/gpu"] = value;
    }
  }
  return out;
}

Result<Object> ConfigureSecurityContext(const std::string& user, const std::string& sharedGroup,
                                        const UserGroupProvider& provider) {
  auto u = provider.LookupUser(user);
  if (!u) return Unexpected(Errorf("cannot lookup target user: %w", u.error()));
  auto uid = parseID(u->Uid);
  if (!uid) return Unexpected(Errorf("cannot convert UID for user %s: %w", user, uid.error()));
  auto g = provider.LookupGroup(sharedGroup);
  if (!g) return Unexpected(Errorf("cannot lookup shared group %s: %w", sharedGroup, g.error()));
  auto gid = parseID(*g);
  if (!gid) return Unexpected(Errorf("cannot convert GID for group %s: %w", sharedGroup, gid.error()));
  Object supplemental = Object::array();
  for (const std::string& id : u->GroupIds) {
    if (id == *g) continue;
    auto v = parseID(id);
    if (!v) return Unexpected(Errorf("cannot convert supplemental GID for user %s: %w", user, v.error()));
    supplemental.push_back(*v);
  }
  return Object{{"runAsUser", *uid}, {"runAsGroup", *gid}, {"supplementalGroups", std::move(supplemental)}};
}

Result<VolumesAndMounts> ConfigureVolumesAndMounts(const std::optional<std::vector<launcher::Mount>>& mounts) {
  VolumesAndMounts out;
  if (!mounts) return out;
  // Source identity to the volume made for it.
  std::map<std::string, std::string> made;
  for (const launcher::Mount& m : *mounts) {
    std::string key, subPath;
    Object volume;
    if (const auto* pvc = std::get_if<launcher::KubernetesPersistentVolumeClaimMount>(&m.MountSourceValue.Source)) {
      key = "pvc\n" + pvc->ClaimName;
      subPath = pvc->SubPath;
      volume = {{"persistentVolumeClaim", {{"claimName", pvc->ClaimName}}}};
    } else if (const auto* host = std::get_if<launcher::HostMount>(&m.MountSourceValue.Source)) {
      key = "host\n" + host->Path;
      volume = {{"hostPath", {{"path", host->Path}}}};
    } else if (const auto* nfs = std::get_if<launcher::NFSMount>(&m.MountSourceValue.Source)) {
      key = "nfs\n" + nfs->Host + "\n" + nfs->Path;
      volume = {{"nfs", {{"server", nfs->Host}, {"path", nfs->Path}}}};
    } else {
      return Unexpected(errors::New(
          Sprintf("cannot create Kubernetes volume mount: unsupported type: %s", sourceText(m.MountSourceValue))));
    }
    auto it = made.find(key);
    if (it == made.end()) {
      const std::string name = Sprintf(kVolumeNamePattern, made.size());
      volume["name"] = name;
      out.Volumes.push_back(std::move(volume));
      it = made.emplace(key, name).first;
    }
    Object mount = {{"name", it->second}, {"readOnly", m.ReadOnly}, {"mountPath", m.MountPath}};
    if (!subPath.empty()) mount["subPath"] = subPath;
    out.Mounts.push_back(std::move(mount));
  }
  return out;
}

std::string ConfigureServiceAccount(const zqlog::DebugLogger& logger, const launcher::ServiceAccountManager* manager,
                                    const std::string& baseAccount, const launcher::Job& job) {
  const std::string content = job.GetConfig(launcher::ServiceAccountConfigName).first.Value;
  auto valid = [&](const std::string& name) { return manager != nullptr && manager->IsValid(name); };
  if (!content.empty()) {
    if (valid(content)) return content;
    logger.Debugf(
        "Content service account %s is invalid, falling back to job resource base service account. Valid service accounts must "
        "have the %s label.",
        content, ServiceAccountLabelKey());
  }
  if (!baseAccount.empty()) {
    if (valid(baseAccount)) return baseAccount;
    logger.Debugf("Job resource base service account %s is invalid. Valid service accounts must have the %s label.", baseAccount,
                  ServiceAccountLabelKey());
  }
  if (!content.empty() || !baseAccount.empty()) {
    logger.Debugf("No valid service account found, using namespace default.");
  } else {
    logger.Debugf("No service account configured for content, using namespace default.");
  }
  return "";
}

Status MergeJobRequest(const zqlog::DebugLogger& logger, Object& base, const std::string& ns, const std::string& sharedGroup,
                       const UserGroupProvider& provider, const launcher::Job& job,
                       const launcher::ServiceAccountManager* manager) {
  logRequest(halyard::Context::Background(), logger, "Initial create job request", base);
  HY_TRY_ASSIGN(ResourceMaps resources, ConfigureResources(job.ResourceLimits));
  Object env = Object::array();
  if (job.Environment.values) {
    for (const launcher::EnvironmentValue& e : *job.Environment.values) env.push_back({{"name", e.Name}, {"value", e.Value}});
  }
  Object ports = Object::array();
  if (job.ExposedPorts) {
    for (const launcher::ExposedPort& p : *job.ExposedPorts) ports.push_back({{"containerPort", p.TargetPort}});
  }
  HY_TRY_ASSIGN(Object security, ConfigureSecurityContext(job.User, sharedGroup, provider));
  HY_TRY_ASSIGN(VolumesAndMounts volumes, ConfigureVolumesAndMounts(job.Mounts));

  if (!base.is_object()) base = Object::object();
  Object& meta = child(base, "metadata");
  Object& spec = child(base, "spec");
  Object& tmpl = child(spec, "template");
  Object& tmeta = child(tmpl, "metadata");
  Object& pod = child(tmpl, "spec");
  const std::string baseAccount = pod.is_object() && pod.contains("serviceAccountName") && pod["serviceAccountName"].is_string()
                                      ? pod["serviceAccountName"].get<std::string>()
                                      : "";
  const std::string account = ConfigureServiceAccount(logger, manager, baseAccount, job);

  meta.erase("name");
  meta["generateName"] = job.Name + "-";
  meta["namespace"] = ns;
  if (account.empty()) {
    pod.erase("serviceAccountName");
  } else {
    pod["serviceAccountName"] = account;
  }
  Object& podSecurity = child(pod, "securityContext");
  for (const auto& [k, v] : security.items()) podSecurity[k] = v;
  mergeMap(meta, "labels", job.JobInfo.Labels);
  mergeMap(meta, "annotations", job.JobInfo.Annotations);
  mergeMap(tmeta, "labels", job.JobInfo.Labels);
  mergeMap(tmeta, "annotations", job.JobInfo.Annotations);
  spec["parallelism"] = 1;
  spec["backoffLimit"] = 0;
  if (!spec.contains("ttlSecondsAfterFinished") || spec["ttlSecondsAfterFinished"].is_null()) {
    spec["ttlSecondsAfterFinished"] = kDefaultTTLSeconds;
  }
  pod["restartPolicy"] = "Never";
  Object& podVolumes = pod["volumes"];
  if (!podVolumes.is_array()) podVolumes = Object::array();
  for (Object& v : volumes.Volumes) podVolumes.push_back(std::move(v));

  Object& containers = pod["containers"];
  if (!containers.is_array()) containers = Object::array();
  Object* content = nullptr;
  for (Object& c : containers) {
    if (c.is_object() && c.value("name", "") == kContentContainerName) {
      content = &c;
      break;
    }
  }
  const bool inBase = content != nullptr;
  if (!inBase) {
    containers.push_back(Object{{"name", kContentContainerName}});
    content = &containers.back();
  }
  Object& c = *content;
  c["image"] = job.Container.Image;
  c["command"] = Object::array({job.Exe});
  c["args"] = job.Args ? Object(*job.Args) : Object::array();
  c["workingDir"] = job.WorkingDirectory;
  c["ports"] = std::move(ports);
  // The base's variables the job leaves alone keep their places, ahead of the job's.
  Object mergedEnv = Object::array();
  if (inBase && c.contains("env") && c["env"].is_array()) {
    for (const Object& e : c["env"]) {
      const std::string name = e.is_object() ? e.value("name", "") : "";
      const bool overridden = std::any_of(env.begin(), env.end(), [&](const Object& j) { return j["name"] == name; });
      if (!overridden) mergedEnv.push_back(e);
    }
  }
  for (Object& e : env) mergedEnv.push_back(std::move(e));
  c["env"] = std::move(mergedEnv);
  Object& res = child(c, "resources");
  Object& limits = child(res, "limits");
  for (const auto& [k, v] : resources.Limits.items()) limits[k] = v;
  Object& requests = child(res, "requests");
  for (const auto& [k, v] : resources.Requests.items()) requests[k] = v;
  Object& mounts = c["volumeMounts"];
  if (!inBase || !mounts.is_array()) mounts = Object::array();
  for (Object& m : volumes.Mounts) mounts.push_back(std::move(m));
  c["stdin"] = true;
  c["stdinOnce"] = true;
  if (c.contains("securityContext") && c["securityContext"].is_object()) {
    // The pod's run-as values must apply to the content process.
    c["securityContext"].erase("runAsUser");
    c["securityContext"].erase("runAsGroup");
  }
  logRequest(halyard::Context::Background(), logger, "Merged create job request", base);
  return Ok();
}

void MergeServiceRequest(const zqlog::DebugLogger& logger, Object& base, const std::string& ns, const Object& createdJob,
                         const launcher::Job& job) {
  logRequest(halyard::Context::Background(), logger, "Initial create service request", base);
  const std::string jobName = Name(createdJob);
  if (!base.is_object()) base = Object::object();
  Object& meta = child(base, "metadata");
  Object& spec = child(base, "spec");
  meta["name"] = Sprintf(kServiceNamePattern, jobName);
  meta["namespace"] = ns;
  mergeMap(meta, "annotations", job.JobInfo.Annotations);
  mergeMap(meta, "labels", job.JobInfo.Labels);
  meta["ownerReferences"] = Object::array({Object{{"apiVersion", "batch/v1"},
                                                  {"kind", "Job"},
                                                  {"name", jobName},
                                                  {"uid", StringAt(createdJob, {"metadata", "uid"})}}});
  spec["selector"] = Object{{kJobNameLabel, jobName}};
  if (!spec.contains("type") || !spec["type"].is_string() || spec["type"].get<std::string>().empty()) spec["type"] = "ClusterIP";
  Object& ports = spec["ports"];
  if (!ports.is_array()) ports = Object::array();
  if (job.ExposedPorts) {
    for (size_t i = 0; i < job.ExposedPorts->size(); i++) {
      ports.push_back({{"name", Sprintf(kServicePortNamePattern, i)}, {"port", (*job.ExposedPorts)[i].TargetPort}});
    }
  }
  logRequest(halyard::Context::Background(), logger, "Merged create service request", base);
}

Result<CreatedJobAndService> CreateJobAndService(const halyard::Context& ctx, const Context& k8s, const std::string& sharedGroup,
                                                 const launcher::Job& job) {
  const zqlog::DebugLogger& logger = *k8s.Logger;
  logger.DebugfCtx(ctx, "Creating job and service for job: %s", job.Name);
  auto jobText = k8s.ResourceReader->ReadJobResource();
  if (!jobText) return Unexpected(Errorf("failed to open job resource base: %w", jobText.error()));
  HY_TRY_ASSIGN(Object jobObj, LoadResource(*jobText, "job"));
  HY_TRY(MergeJobRequest(logger, jobObj, k8s.Namespace, sharedGroup, *SystemUserGroupProvider(), job,
                         k8s.ServiceAccountManager.get()));
  logger.DebugfCtx(ctx, "Creating job: %s", job.Name);
  HY_TRY_ASSIGN(Object created, k8s.Client->CreateJob(ctx, jobObj));

  auto service = [&]() -> Result<Object> {
    auto svcText = k8s.ResourceReader->ReadServiceResource();
    if (!svcText) return Unexpected(Errorf("failed to open service resource base: %w", svcText.error()));
    HY_TRY_ASSIGN(Object svcObj, LoadResource(*svcText, "service"));
    MergeServiceRequest(logger, svcObj, k8s.Namespace, created, job);
    logger.DebugfCtx(ctx, "Creating service for job: %s", job.Name);
    return k8s.Client->CreateService(ctx, svcObj);
  }();
  if (!service) {
    // Nobody would learn this Job's name, and its pod would wait for input forever.
    if (auto del = k8s.Client->DeleteJob(halyard::Context::Background(), Name(created), "Background"); !del) {
      logger.Debugf("Failed to delete job %s after its service failed: %s", Name(created), del.error().Message());
    }
    return Unexpected(service.error());
  }
  return CreatedJobAndService{std::move(created), std::move(*service)};
}

}  // namespace halyard::kubernetes
