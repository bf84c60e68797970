#include "engine/null_mounts.h"

namespace halyard::engine {

namespace {

class nullMounts final : public job::mounts::MountManager {
 public:
  Result<std::string> Add(std::string_view, std::string_view to, bool) override { return std::string(to); }
  const std::vector<job::mounts::mount>& Get() const override { return none_; }
  void Lock() override {}
  bool MountSupported() const override { return false; }
  std::string Resolve(std::string_view path) const override { return std::string(path); }

 private:
  const std::vector<job::mounts::mount> none_;
};

}  // namespace

std::unique_ptr<job::mounts::MountManager> NewNullMounts() { return std::make_unique<nullMounts>(); }

}  // namespace halyard::engine
