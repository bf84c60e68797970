/*
 * Holds the one implementation of Environment, a set of values fixed at construction, and turns it
 * into its two outward forms, the log text and the store record. The class is private to this
 * unit, so NewEnvironment is the way to make one. Pretty and environmentToRecord call through the
 * four holders without a null check; a runtime that is not offered must therefore come as an empty
 * holder, not as a null pointer.
 */
#include "cruntime/environment.h"

#include "util/fmt.h"

namespace halyard::cruntime {

namespace {

class environment final : public Environment {
 public:
  environment(std::string identifier, std::string cluster, std::string name, std::string cache, InstallationsPtr r,
              InstallationsPtr python, InstallationsPtr scrivel, InstallationsPtr tensorflow, std::string supervisor,
              std::vector<store::VolumeRecord> volumes, EnvMatchingType matching)
      : identifier_(std::move(identifier)),
        cluster_(std::move(cluster)),
        name_(std::move(name)),
        cache_(std::move(cache)),
        r_(std::move(r)),
        python_(std::move(python)),
        scrivel_(std::move(scrivel)),
        tensorflow_(std::move(tensorflow)),
        supervisor_(std::move(supervisor)),
        volumes_(std::move(volumes)),
        matching_(std::move(matching)) {}

  std::string Cache() const override { return cache_; }
  std::string Cluster() const override { return cluster_; }
  std::string FullName() const override {
    // The cluster alone names the host, whatever name and identifier it was given. Others read
    // like "Kubernetes::image-a::g2", which also makes the name weigh more than the identifier
    // when full names are compared.
    if (cluster_ == "Local") return "Local";
    return Sprintf("%s::%s::%s", cluster_, name_, identifier_);
  }
  std::string Identifier() const override { return identifier_; }
  EnvMatchingType Matching() const override { return matching_; }
  std::string Name() const override { return name_; }
  std::string Pretty() const override;
  // The runtime accessors copy the pointer, not the installations: the caller shares the holder
  // with this environment.
  InstallationsPtr Python() const override { return python_; }
  InstallationsPtr Scrivel() const override { return scrivel_; }
  InstallationsPtr R() const override { return r_; }
  std::string Supervisor() const override { return supervisor_; }
  InstallationsPtr TensorFlow() const override { return tensorflow_; }
  std::vector<store::VolumeRecord> Volumes() const override { return volumes_; }

 private:
  std::string identifier_, cluster_, name_, cache_;
  InstallationsPtr r_, python_, scrivel_, tensorflow_;
  std::string supervisor_;
  std::vector<store::VolumeRecord> volumes_;
  EnvMatchingType matching_;
};

// Each entry begins with its own line break, so the result can be appended to a line that has
// none, and an empty list adds nothing. An entry looks like "- 3.11.4:
// /opt/python/3.11.4/bin/python", indented by eight spaces.
std::string printInstallations(const std::vector<versioning::InstallationPtr>& ins) {
  std::string out;
  for (const auto& i : ins) out += Sprintf("\n%s    - %s: %s", "    ", i->Version().String(), i->Executable());
  return out;
}

std::string environment::Pretty() const {
  // Points at the members to avoid copying the holders, and fixes the order in which the runtimes
  // are printed.
  const std::pair<const char*, const InstallationsPtr*> runtimes[] = {
      {"R", &r_}, {"Python", &python_}, {"Scrivel", &scrivel_}, {"TensorFlow", &tensorflow_}};
  // Empty means no supervisor and no installation in any of the four holders. The matching type,
  // cache and volumes do not count.
  bool empty = supervisor_.empty();
  for (const auto& [label, holder] : runtimes) empty = empty && (*holder)->All().empty();
  if (empty) return Sprintf("Environment %s has an empty configuration", FullName());
  std::string out = Sprintf("Environment %s has configuration:", FullName());
  out += Sprintf("\n    Environment Matching: %s", matching_.Value);
  for (const auto& [label, holder] : runtimes) {
    const auto all = (*holder)->All();
    if (all.empty()) continue;
    out += Sprintf("\n    %s (%s matching):", label, (*holder)->Matching());
    out += printInstallations(all);
  }
  if (!supervisor_.empty()) out += Sprintf("\n    Supervisor: %s", supervisor_);
  return out;
}

}  // namespace

EnvironmentPtr NewEnvironment(std::string identifier, std::string cluster, std::string name, std::string cache,
                              InstallationsPtr r, InstallationsPtr python, InstallationsPtr scrivel,
                              InstallationsPtr tensorflow, std::string supervisor,
                              std::vector<store::VolumeRecord> volumes, EnvMatchingType matching) {
  // The environment is const to its users, but the holders are not: whoever kept one of these
  // pointers can still add installations that show up here. Fill the holders before passing them
  // in.
  return std::make_shared<environment>(std::move(identifier), std::move(cluster), std::move(name), std::move(cache),
                                       std::move(r), std::move(python), std::move(scrivel), std::move(tensorflow),
                                       std::move(supervisor), std::move(volumes), std::move(matching));
}

std::string ImageNameToCacheName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '/') {
      out += '_';
    } else if (c == ':') {
      // The tag separator takes two underscores to stay apart from a slash: "a/b" gives "a_b" and
      // "a:b" gives "a__b". Any other character, such as '@', passes unchanged.
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

store::EnvironmentRecord environmentToRecord(const Environment& env) {
  store::EnvironmentRecord rec;
  rec.Guid = store::GUIDFromStringOrNil(env.Identifier());
  rec.ClusterName = env.Cluster();
  rec.Name = env.Name();
  rec.EnvironmentType = "Kubernetes";
  rec.Matching = env.Matching().Value;
  // Marked valid even when empty, so no supervisor is recorded as an empty string and not as a
  // null.
  rec.Supervisor = store::NullString{env.Supervisor(), true};
  const auto records = [](const InstallationsPtr& holder) {
    std::vector<store::InstallationRecord> out;
    for (const auto& i : holder->All()) {
      store::InstallationRecord r;
      r.Version = i->Version().String();
      r.Path = i->Executable();
      out.push_back(std::move(r));
    }
    return out;
  };
  // A runtime without installations is left unset in the record, not set to an empty list.
  if (auto py = records(env.Python()); !py.empty()) rec.SetPython(py);
  if (auto sc = records(env.Scrivel()); !sc.empty()) rec.SetScrivel(sc);
  if (auto r = records(env.R()); !r.empty()) rec.SetR(r);
  if (auto tf = records(env.TensorFlow()); !tf.empty()) rec.SetTensorFlow(tf);
  return rec;
}

}  // namespace halyard::cruntime
