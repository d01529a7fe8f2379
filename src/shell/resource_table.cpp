#include "shell/resource_table.h"

#include <utility>

namespace lumra::shell {

Result<ResourceId, std::string> ResourceTable::add(std::shared_ptr<Resource> resource) {
  const std::lock_guard lock(mutex_);
  if (resources_.size() >= kMaxResources) {
    return unexpected("too many resources: close some before making more (at most " +
                      std::to_string(kMaxResources) + ")");
  }
  const ResourceId rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

Result<void, std::string> ResourceTable::close(ResourceId rid) {
  std::shared_ptr<Resource> dropped;
  {
    const std::lock_guard lock(mutex_);
    const auto found = resources_.find(rid);
    if (found == resources_.end()) return unexpected(invalid_rid(rid));
    dropped = std::move(found->second);
    resources_.erase(found);
  }
  // The object goes here, outside the lock: its destructor may release GTK objects
  // that call back into the table.
  return {};
}

Result<ResourceId, std::string> ResourceTable::id_of(const std::shared_ptr<Resource>& resource) {
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [rid, held] : resources_) {
      if (held == resource) return rid;
    }
  }
  return add(resource);
}

std::string ResourceTable::invalid_rid(ResourceId rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

}  // namespace lumra::shell
