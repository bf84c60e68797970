/*
 * Converts launcher jobs to and from JSON and offers the helpers that fill in a job before it is
 * submitted. jobJSON and UnmarshalJob mirror each other: optional lists and maps go out as null
 * when absent and as empty containers when empty, and come back the same way. Mount sources are a
 * variant whose "type" text decides how the "source" member is read. Labels and annotations are
 * collected in JobInfo, and reach the metadata or the tags only when one of the two conversion
 * methods is called.
 */
#include "launcher/job.h"

#include <cstdlib>

#include "util/filepath.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "zqlog/debug_logger.h"

namespace halyard::launcher {

namespace {

using ojson = nlohmann::ordered_json;

// The 3 fixed keys and 12 prefixed ones, built on first use and shared afterwards. Their order is
// the order of the tags that ConvertJobInfoToTags adds.
const std::vector<std::string>& tagKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"app.kubernetes.io/name", "app.kubernetes.io/version", "app.kubernetes.io/component"};
    for (const char* name : {"server-address", "job-tag", "content-name", "owner-guid", "content-id", "content-guid",
                             "bundle-id", "job-key", "variant-id", "r-version", "python-version", "scrivel-version"}) {
      k.push_back(std::string(kLabelPrefix) + name);
    }
    return k;
  }();
  return keys;
}

// An absent map becomes null and an empty one {}, a difference getMap restores on reading.
ojson mapJSON(const StringMap& m) {
  if (!m) return nullptr;
  ojson o = ojson::object();
  for (const auto& [k, v] : *m) o[k] = v;  // std::map iterates in key order
  return o;
}

// The list counterpart of mapJSON: absent gives null, empty gives []. The callback turns one
// element into JSON.
template <class T, class F>
ojson listJSON(const std::optional<std::vector<T>>& list, F each) {
  if (!list) return nullptr;
  ojson a = ojson::array();
  for (const T& v : *list) a.push_back(each(v));
  return a;
}

// Writes the variant's content under "source" beside the type text. The two are stored separately,
// so whoever fills a MountSource must keep them in step.
ojson sourceJSON(const MountSource& s) {
  ojson src = std::visit(
      [](const auto& v) -> ojson {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          // A source that was not set is written as null.
          return nullptr;
        } else if constexpr (std::is_same_v<V, HostMount>) {
          return ojson{{"path", v.Path}};
        } else if constexpr (std::is_same_v<V, NFSMount>) {
          return ojson{{"host", v.Host}, {"path", v.Path}};
        } else if constexpr (std::is_same_v<V, KubernetesPersistentVolumeClaimMount>) {
          return ojson{{"claimName", v.ClaimName}, {"subPath", v.SubPath}};
        } else if constexpr (std::is_same_v<V, RawMountSource>) {
          // The raw source is JSON text. It is parsed again so that it lands in the job as a
          // nested value and not as a quoted string, and the ordered parser keeps its member
          // order.
          auto parsed = util::ParseOrderedJSON(v.json);
          return parsed ? *std::move(parsed) : ojson(ojson::value_t::discarded);
        } else {
          return v;
        }
      },
      s.Source);
  return ojson{{"type", s.Type}, {"source", src}};
}

// The ordered JSON type writes members in the order they are assigned, so moving a line here
// changes the text MarshalJob produces. A new field needs a matching read in UnmarshalJob to
// survive a round trip.
ojson jobJSON(const Job& j) {
  auto str = [](const std::string& s) { return ojson(s); };
  ojson o = ojson::object();
  o["id"] = j.Id;
  o["name"] = j.Name;
  o["cluster"] = j.Cluster;
  o["user"] = j.User;
  o["queues"] = listJSON(j.Queues, str);
  o["workingDirectory"] = j.WorkingDirectory;
  o["container"] = ojson{{"image", j.Container.Image},
                         {"runAsUserId", j.Container.RunAsUserId},
                         {"runAsGroupId", j.Container.RunAsGroupId},
                         {"supplementalGroupIds", listJSON(j.Container.SupplementalGroupIds, [](int64_t g) { return ojson(g); })}};
  o["host"] = j.Host;
  o["placementConstraints"] =
      listJSON(j.PlacementConstraints, [](const PlacementConstraint& p) { return ojson{{"name", p.Name}, {"value", p.Value}}; });
  o["exposedPorts"] = listJSON(j.ExposedPorts, [](const ExposedPort& p) {
    return ojson{{"targetPort", p.TargetPort}, {"publishedPort", p.PublishedPort}};
  });
  // The manager passed to the NewMount functions is not part of the JSON, so it is lost when a job
  // is read back.
  o["mounts"] = listJSON(j.Mounts, [](const Mount& m) {
    return ojson{{"readOnly", m.ReadOnly}, {"mountPath", m.MountPath}, {"mountSource", sourceJSON(m.MountSourceValue)}};
  });
  o["config"] = listJSON(j.Config, [](const JobConfig& c) {
    return ojson{{"name", c.Name}, {"valueType", c.ValueType}, {"value", c.Value}};
  });
  o["resourceLimits"] = listJSON(j.ResourceLimits, [](const ResourceLimit& r) {
    return ojson{{"type", r.Type}, {"value", r.Value}, {"defaultValue", r.DefaultValue}, {"maxValue", r.MaxValue}};
  });
  o["status"] = j.Status;
  o["statusMessage"] = j.StatusMessage;
  o["pid"] = j.Pid;
  o["exitCode"] = j.ExitCode;
  o["command"] = j.Command;
  o["exe"] = j.Exe;
  o["args"] = listJSON(j.Args, str);
  o["tags"] = listJSON(j.Tags, str);
  o["stdin"] = j.Stdin;
  o["environment"] =
      listJSON(j.Environment.values, [](const EnvironmentValue& e) { return ojson{{"name", e.Name}, {"value", e.Value}}; });
  o["stdoutFile"] = j.StdoutFile;
  o["stderrFile"] = j.StderrFile;
  o["lastUpdateTime"] = j.LastUpdateTime;
  o["submissionTime"] = j.SubmissionTime;
  o["unprivileged"] = j.Unprivileged;
  o["userNamespace"] = j.UserNamespace;
  o["jobInfo"] = ojson{{"labels", mapJSON(j.JobInfo.Labels)}, {"annotations", mapJSON(j.JobInfo.Annotations)}};
  // Jobs and services share this shape; the pod is built by hand below because it also carries
  // init containers.
  auto objMeta = [](const K8sObjectMetadata& m) {
    return ojson{{"annotations", mapJSON(m.Annotations)}, {"labels", mapJSON(m.Labels)}};
  };
  ojson pod{{"annotations", mapJSON(j.Metadata.Pod.Annotations)},
            {"labels", mapJSON(j.Metadata.Pod.Labels)},
            {"initContainers", listJSON(j.Metadata.Pod.InitContainers, [&](const K8sInitContainer& c) {
               return ojson{{"name", c.Name}, {"image", c.Image}, {"command", listJSON(c.Command, str)}};
             })}};
  o["metadata"] = ojson{{"job", objMeta(j.Metadata.Job)}, {"pod", pod}, {"service", objMeta(j.Metadata.Service)}};
  return o;
}

using jin = nlohmann::ordered_json;  // keeps the member order of unparsed sources

Result<jin> parseIn(std::string_view text) {
  return util::ParseOrderedJSON(text);
}

// Readers of the launcher's JSON. Absent or null members keep the empty
// value; a member of the wrong kind fails as the JSON reader does.
std::string getString(const jin& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // Throws when the member is not a string. UnmarshalJob catches that and returns it as an error.
  return it->get<std::string>();
}

int64_t getInt(const jin& o, const char* key) {
  auto it = o.find(key);
  // A missing number cannot be told from an explicit 0 afterwards.
  if (it == o.end() || it->is_null()) return 0;
  return it->get<int64_t>();
}

bool getBool(const jin& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  return it->get<bool>();
}

// Returns a reference into o, or to one shared empty object, so nested reads work without checks:
// a job without "metadata" still yields absent maps for its pod. The reference is valid only as
// long as o lives.
const jin& getObject(const jin& o, const char* key) {
  static const jin empty = jin::object();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return empty;
  return *it;
}

// Missing and null both give nullopt, while {} gives a present, empty map.
StringMap getMap(const jin& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<std::map<std::string, std::string>>();
}

// The reverse of listJSON. An exception from the callback abandons the whole list.
template <class T, class F>
std::optional<std::vector<T>> getList(const jin& o, const char* key, F each) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  std::vector<T> out;
  for (const auto& v : *it) out.push_back(each(v));
  return out;
}

// Chooses the variant's alternative from the type text, so a new kind of mount needs a branch
// here, one in sourceJSON and possibly one in Mount::Src.
Status readMountSource(const jin& j, MountSource* out) {
  if (!j.is_object()) return Unexpected(errors::New("json: cannot unmarshal mount source: not an object"));
  out->Type = getString(j, "type");
  // Indexing a const object requires the key to exist, hence the test first. Without a "source"
  // the value is null, and the typed mounts end up with empty strings.
  const jin src = j.contains("source") ? j["source"] : jin();
  try {
    if (out->Type == "nfs") {
      out->Source = NFSMount{getString(src, "host"), getString(src, "path")};
    } else if (out->Type == "host") {
      out->Source = HostMount{getString(src, "path")};
    } else if (out->Type == "kubernetesPersistentVolumeClaim") {
      out->Source = KubernetesPersistentVolumeClaimMount{getString(src, "claimName"), getString(src, "subPath")};
    } else if (out->Type == "azureFile" || out->Type == "passthrough") {
      // Kept as text without looking inside; sourceJSON parses it again when the job is written.
      out->Source = RawMountSource{src.dump()};
    } else {
      // An empty or missing type also ends here. out->Type has already been overwritten by then.
      return Unexpected(Errorf("cannot unmarshal mount type %s", out->Type));
    }
  } catch (const jin::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
  return Ok();
}

}  // namespace

// Later entries win: A=1 followed by A=2 gives only A=2. The map sorts by name, so the original
// order is gone.
std::map<std::string, std::string> EnvironmentValues::ToStringMap() const {
  std::map<std::string, std::string> m;
  if (values) {
    for (const EnvironmentValue& v : *values) m[v.Name] = v.Value;
  }
  return m;
}

// Unlike ToStringMap this keeps the order and any repeated names.
std::vector<std::string> EnvironmentValues::ToStringPairs() const {
  std::vector<std::string> out;
  if (values) {
    for (const EnvironmentValue& v : *values) out.push_back(v.Name + "=" + v.Value);
  }
  return out;
}

// Pairs without "=" are dropped. The list is present even when no pair is given, so it is written
// as [] and not as null.
EnvironmentValues EnvironmentValuesFromPairs(const std::vector<std::string>& pairs) {
  EnvironmentValues out;
  out.values.emplace();
  for (const std::string& p : pairs) {
    // Splits at the first "=" only: "OPTS=a=b" becomes the name OPTS with the value "a=b".
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    out.values->push_back({p.substr(0, eq), p.substr(eq + 1)});
  }
  return out;
}

// Defined by exclusion: a status other than pending or running counts as done, including an empty
// or unknown one.
bool IsDone(std::string_view status) { return status != StatusPending && status != StatusRunning; }
bool IsRunning(std::string_view status) { return status == StatusRunning; }
bool NotPending(std::string_view status) { return status != StatusPending; }

std::string ManagerTypeString(ManagerType m) {
  switch (m) {
    case ManagerType::kApplication:
      return "application";
    case ManagerType::kUser:
      return "user";
  }
  // Reached only by a value outside the two enumerators. Without a default label, compilers can
  // warn when an enumerator is added but not handled.
  return "unknown";
}

// The type texts in these three functions must equal the ones readMountSource tests for, or a
// written job could not be read back.
MountSource NewMountSourceHost(std::string sourcePath) { return {"host", HostMount{std::move(sourcePath)}}; }
MountSource NewMountSourceNFS(std::string sourceHost, std::string sourcePath) {
  return {"nfs", NFSMount{std::move(sourceHost), std::move(sourcePath)}};
}
MountSource NewMountSourcePVC(std::string claimName, std::string subPath) {
  return {"kubernetesPersistentVolumeClaim", KubernetesPersistentVolumeClaimMount{std::move(claimName), std::move(subPath)}};
}

Status UnmarshalMountSource(std::string_view json, MountSource* out) {
  HY_TRY_ASSIGN(jin j, parseIn(json));
  return readMountSource(j, out);
}

// A printable form of the source: "/data" for a host path, "nas:/export" for NFS, and "claim/sub"
// for a volume claim, or just "claim" when it has no sub path.
std::string Mount::Src() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, HostMount>) {
          return v.Path;
        } else if constexpr (std::is_same_v<V, NFSMount>) {
          return v.Host + ":" + v.Path;
        } else if constexpr (std::is_same_v<V, KubernetesPersistentVolumeClaimMount>) {
          return v.SubPath.empty() ? v.ClaimName : v.ClaimName + "/" + v.SubPath;
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else {
          // Unset and raw sources have no printable form and give an empty string.
          return {};
        }
      },
      MountSourceValue.Source);
}

std::string Mount::Dst() const { return util::CleanPath(MountPath); }

// The other mount helpers end in this function or in NewMountReadOnly, which differ only in the
// read-only flag.
Mount NewMount(MountSource source, std::string targetPath, ManagerType manager) {
  return Mount(std::move(source), std::move(targetPath), false, manager);
}
Mount NewMountReadOnly(MountSource source, std::string targetPath, ManagerType manager) {
  return Mount(std::move(source), std::move(targetPath), true, manager);
}
Mount NewMountHostReadOnly(std::string sourcePath, std::string targetPath, ManagerType manager) {
  return NewMountReadOnly(NewMountSourceHost(std::move(sourcePath)), std::move(targetPath), manager);
}
Mount NewMountNFS(std::string sourceHost, std::string sourcePath, std::string targetPath, ManagerType manager) {
  return NewMount(NewMountSourceNFS(std::move(sourceHost), std::move(sourcePath)), std::move(targetPath), manager);
}
Mount NewMountNFSReadOnly(std::string sourceHost, std::string sourcePath, std::string targetPath, ManagerType manager) {
  return NewMountReadOnly(NewMountSourceNFS(std::move(sourceHost), std::move(sourcePath)), std::move(targetPath), manager);
}
Mount NewMountPVC(std::string claimName, std::string subPath, std::string targetPath, ManagerType manager) {
  return NewMount(NewMountSourcePVC(std::move(claimName), std::move(subPath)), std::move(targetPath), manager);
}
Mount NewMountPVCReadOnly(std::string claimName, std::string subPath, std::string targetPath, ManagerType manager) {
  return NewMountReadOnly(NewMountSourcePVC(std::move(claimName), std::move(subPath)), std::move(targetPath), manager);
}

// Appends without looking for an existing entry of that name. GetConfig returns the first match,
// so an earlier value hides a later one.
void Job::AddConfig(JobConfig value) {
  if (!Config) Config.emplace();
  Config->push_back(std::move(value));
}

// Returns a copy. The flag tells a missing setting from one whose fields are empty.
std::pair<JobConfig, bool> Job::GetConfig(std::string_view name) const {
  if (Config) {
    for (const JobConfig& c : *Config) {
      if (c.Name == name) return {c, true};
    }
  }
  return {JobConfig{}, false};
}

// Logs the choice and records it as a "string" setting. In the launcher's own info the setting of
// this name is an "enum" listing the accounts on offer; here it carries the single one chosen.
void Job::ConfigServiceAccount(const zqlog::DebugLogger& debugLogger, const zqlog::Fields& logFields,
                               std::string_view appDescr, const std::string& accountName) {
  debugLogger.WithFields(logFields)->Debugf("Job \"%s\" for a %s running with a non-default service account: %s", Name,
                                             appDescr, accountName);
  AddConfig({std::string(ServiceAccountConfigName), "string", accountName});
}

// Names already present are not replaced, so both entries are sent; ToStringMap shows the later
// one.
void Job::AddEnvironmentValues(const std::vector<EnvironmentValue>& values) {
  if (!Environment.values) Environment.values.emplace();
  Environment.values->insert(Environment.values->end(), values.begin(), values.end());
}

void Job::AddEnvironmentVariable(std::string name, std::string value) {
  AddEnvironmentValues({EnvironmentValue{std::move(name), std::move(value)}});
}

// Copies the labels and annotations to the job, pod and service, replacing what was there. Later
// changes to JobInfo do not follow, and the pod's init containers are cleared, so they have to be
// added after this call.
void Job::MarshalJobInfoToMetadata() {
  Metadata.Job = {JobInfo.Annotations, JobInfo.Labels};
  // Here annotations come before labels, the reverse of JobInfo's own order. Both have the same
  // type, so a swap would still compile.
  Metadata.Pod = {JobInfo.Annotations, JobInfo.Labels, std::nullopt};
  Metadata.Service = {JobInfo.Annotations, JobInfo.Labels};
}

// Adds one tag for each of the 15 keys, whether or not the job has a value for it. A label wins
// over an annotation of the same key, and a key found in neither becomes "KEY=NA". A second call
// would append the whole set again.
void Job::ConvertJobInfoToTags() {
  if (!Tags) Tags.emplace();
  for (const std::string& key : tagKeys()) {
    if (JobInfo.Labels && JobInfo.Labels->contains(key)) {
      Tags->push_back(key + "=" + JobInfo.Labels->at(key));
    } else if (JobInfo.Annotations && JobInfo.Annotations->contains(key)) {
      Tags->push_back(key + "=" + JobInfo.Annotations->at(key));
    } else {
      Tags->push_back(key + "=NA");
    }
  }
}

// Stored as decimal text with the default and maximum left empty. A second limit is appended, but
// MemoryLimit reads the first.
void Job::AddMemoryLimit(int64_t limit) {
  if (!ResourceLimits) ResourceLimits.emplace();
  ResourceLimits->push_back({"memory", std::to_string(limit), "", ""});
}

// The first "memory" entry decides. A missing entry gives 0, and so does a value that is not a
// number throughout: "512" gives 512, but "512MB" gives 0 because text remains after the digits.
double Job::MemoryLimit() const {
  if (!ResourceLimits) return 0;
  for (const ResourceLimit& r : *ResourceLimits) {
    if (r.Type != "memory") continue;
    char* end = nullptr;
    double v = std::strtod(r.Value.c_str(), &end);
    return (r.Value.empty() || *end != '\0') ? 0 : v;
  }
  return 0;
}

// Starts a pending job whose lists are present but empty, so they are written as [] and not as
// null. A default-constructed Job would leave those optionals unset.
Job NewJob(std::string jobName, std::string clusterName, std::string imageName, std::string user) {
  Job j;
  j.Name = std::move(jobName);
  j.Cluster = std::move(clusterName);
  j.Container.Image = std::move(imageName);
  j.Container.SupplementalGroupIds.emplace();
  j.User = std::move(user);
  j.Status = std::string(StatusPending);
  j.Queues.emplace();
  j.PlacementConstraints.emplace();
  j.ExposedPorts.emplace();
  j.Mounts.emplace();
  j.Config.emplace();
  j.ResourceLimits.emplace();
  j.Args.emplace();
  j.Tags.emplace();
  j.Environment.values.emplace();
  j.JobInfo = NewJobInfo();
  return j;
}

std::string MarshalJob(const Job& job) { return util::MarshalJSON(jobJSON(job)); }

// Reads the members jobJSON writes and ignores others. Missing members keep empty values, but one
// of the wrong kind fails the whole job: the readers throw, and the catch below turns that into a
// returned error.
Result<Job> UnmarshalJob(std::string_view json) {
  HY_TRY_ASSIGN(jin o, parseIn(json));
  if (!o.is_object()) return Unexpected(errors::New("json: cannot unmarshal job: not an object"));
  Job j;
  try {
    auto str = [](const jin& v) { return v.get<std::string>(); };
    j.Id = getString(o, "id");
    j.Name = getString(o, "name");
    j.Cluster = getString(o, "cluster");
    j.User = getString(o, "user");
    j.Queues = getList<std::string>(o, "queues", str);
    j.WorkingDirectory = getString(o, "workingDirectory");
    // Refers into o, which outlives the uses of c.
    const jin& c = getObject(o, "container");
    j.Container.Image = getString(c, "image");
    j.Container.RunAsUserId = getInt(c, "runAsUserId");
    j.Container.RunAsGroupId = getInt(c, "runAsGroupId");
    j.Container.SupplementalGroupIds =
        getList<int64_t>(c, "supplementalGroupIds", [](const jin& v) { return v.get<int64_t>(); });
    j.Host = getString(o, "host");
    j.PlacementConstraints = getList<PlacementConstraint>(o, "placementConstraints", [](const jin& v) {
      return PlacementConstraint{getString(v, "name"), getString(v, "value")};
    });
    j.ExposedPorts = getList<ExposedPort>(o, "exposedPorts", [](const jin& v) {
      return ExposedPort{getInt(v, "targetPort"), getInt(v, "publishedPort")};
    });
    // The list callback can return only a Mount, so a mount failure is carried out through this
    // variable. The first failure is kept, the remaining mounts are still read, and the job is
    // refused after the list is finished.
    std::optional<Error> mountErr;
    j.Mounts = getList<Mount>(o, "mounts", [&](const jin& v) {
      Mount m;
      m.ReadOnly = getBool(v, "readOnly");
      m.MountPath = getString(v, "mountPath");
      // A mount without a source is accepted and keeps the unset variant, which is written as a
      // null source.
      if (auto it = v.find("mountSource"); it != v.end() && !it->is_null()) {
        if (Status st = readMountSource(*it, &m.MountSourceValue); !st && !mountErr) mountErr = st.error();
      }
      return m;
    });
    if (mountErr) return Unexpected(*mountErr);
    j.Config = getList<JobConfig>(o, "config", [](const jin& v) {
      return JobConfig{getString(v, "name"), getString(v, "valueType"), getString(v, "value")};
    });
    j.ResourceLimits = getList<ResourceLimit>(o, "resourceLimits", [](const jin& v) {
      return ResourceLimit{getString(v, "type"), getString(v, "value"), getString(v, "defaultValue"), getString(v, "maxValue")};
    });
    j.Status = getString(o, "status");
    j.StatusMessage = getString(o, "statusMessage");
    j.Pid = getInt(o, "pid");
    j.ExitCode = getInt(o, "exitCode");
    j.Command = getString(o, "command");
    j.Exe = getString(o, "exe");
    j.Args = getList<std::string>(o, "args", str);
    j.Tags = getList<std::string>(o, "tags", str);
    j.Stdin = getString(o, "stdin");
    j.Environment.values = getList<EnvironmentValue>(o, "environment", [](const jin& v) {
      return EnvironmentValue{getString(v, "name"), getString(v, "value")};
    });
    j.StdoutFile = getString(o, "stdoutFile");
    j.StderrFile = getString(o, "stderrFile");
    j.LastUpdateTime = getString(o, "lastUpdateTime");
    j.SubmissionTime = getString(o, "submissionTime");
    j.Unprivileged = getBool(o, "unprivileged");
    j.UserNamespace = getBool(o, "userNamespace");
    const jin& info = getObject(o, "jobInfo");
    // JobInfo takes labels first, while the metadata types below take annotations first.
    j.JobInfo = {getMap(info, "labels"), getMap(info, "annotations")};
    const jin& meta = getObject(o, "metadata");
    auto objMeta = [](const jin& m) { return K8sObjectMetadata{getMap(m, "annotations"), getMap(m, "labels")}; };
    j.Metadata.Job = objMeta(getObject(meta, "job"));
    j.Metadata.Service = objMeta(getObject(meta, "service"));
    const jin& pod = getObject(meta, "pod");
    // The init containers are read here as well, so they survive a round trip together with the
    // pod's maps.
    j.Metadata.Pod = {getMap(pod, "annotations"), getMap(pod, "labels"),
                      getList<K8sInitContainer>(pod, "initContainers", [&](const jin& v) {
                        return K8sInitContainer{getString(v, "name"), getString(v, "image"), getList<std::string>(v, "command", str)};
                      })};
  } catch (const jin::exception& e) {
    return Unexpected(errors::New(e.what()));
  }
  return j;
}

}  // namespace halyard::launcher
