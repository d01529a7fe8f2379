#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lumra/core/result.h"

namespace lumra::shell {

// Pages hold native objects (images, menus, menu items, tray icons) by number only.
using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
};

// The one table of the objects pages made, shared by the plug-ins that make and use
// them. A page can only name an object, never reach it, and "plugin:resources|close"
// drops the table's reference; an object still in use elsewhere (an item inside a menu)
// lives on there.
class ResourceTable {
 public:
  // A page that keeps creating objects without closing them runs into this bound
  // instead of into the memory of the process.
  static constexpr std::size_t kMaxResources = 4096;

  [[nodiscard]] Result<ResourceId, std::string> add(std::shared_ptr<Resource> resource);
  [[nodiscard]] Result<void, std::string> close(ResourceId rid);

  // The object under `rid` when it is a T; the page's error text otherwise.
  // The cast happens under the lock, so a caller on another thread never holds the last
  // reference to an object of another type (a menu that must die on the main thread).
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>, std::string> get(ResourceId rid) const {
    std::shared_ptr<T> typed;
    {
      const std::lock_guard lock(mutex_);
      const auto found = resources_.find(rid);
      if (found != resources_.end()) typed = std::dynamic_pointer_cast<T>(found->second);
    }
    if (!typed) return unexpected(invalid_rid(rid));
    return typed;
  }

  // The id under which `resource` is held, adding it when the table no longer has it.
  [[nodiscard]] Result<ResourceId, std::string> id_of(const std::shared_ptr<Resource>& resource);

 private:
  [[nodiscard]] static std::string invalid_rid(ResourceId rid);

  mutable std::mutex mutex_;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
  ResourceId next_ = 1;
};

}  // namespace lumra::shell
