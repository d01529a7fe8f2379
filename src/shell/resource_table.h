#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lumra/core/result.h"
#include "shell/page_id.h"

namespace lumra::shell {

// Pages hold native objects (images, menus, menu items, tray icons) by number only.
using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
};

// What an object takes of one of its page's budgets (an image's bytes, one menu or menu
// item), counted for as long as the charge lives. The object holds its charge, so the count
// stays up wherever the object is kept (an image shown as a menu's icon after its id was
// closed, an item inside a menu) and falls when it goes.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge();

 private:
  friend class ResourceTable;
  using Counter = std::atomic<std::size_t>;
  MemoryCharge(std::shared_ptr<Counter> page, std::shared_ptr<Counter> total, std::size_t bytes);
  void give_back();

  std::shared_ptr<Counter> page_;
  std::shared_ptr<Counter> total_;
  std::size_t bytes_ = 0;
};

// The objects pages made, shared by the plug-ins that make and use them. Each object
// belongs to the page that made it: ids are that page's own, and another page's id is
// refused exactly as one that names nothing. A page can only name an object, never reach
// it, and "plugin:resources|close" drops the table's reference; an object still in use
// elsewhere (an item inside a menu) lives on there. When the page leaves its window,
// everything it made goes, and nothing can be added for it any more.
class ResourceTable {
 public:
  // A page that keeps creating objects without closing them runs into these bounds
  // instead of into the memory of the process. A chat page needs a few icons and menus.
  static constexpr std::size_t kMaxResourcesPerPage = 512;
  static constexpr std::size_t kMaxBytesPerPage = std::size_t{32} << 20;
  static constexpr std::size_t kMaxMenuNodesPerPage = 4096;
  // Image calls that decode or encode pixels off the main thread, waiting or at work: a
  // few at once are plenty for a page's icons, and each holds up to a few MiB.
  static constexpr std::size_t kMaxImageCallsPerPage = 16;
  // Notifications on their way to the desktop's notification service, which need not
  // answer at all: as many as one batch may hold.
  static constexpr std::size_t kMaxNotificationsPerPage = 64;

  [[nodiscard]] Result<ResourceId, std::string> add(const PageId& page,
                                                    std::shared_ptr<Resource> resource);
  [[nodiscard]] Result<void, std::string> close(const PageId& page, ResourceId rid);

  // The page's object under `rid` when it is a T; the page's error text otherwise.
  // The cast happens under the lock, so a caller on another thread never holds the last
  // reference to an object of another type (a menu that must die on the main thread).
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>, std::string> get(const PageId& page,
                                                            ResourceId rid) const {
    std::shared_ptr<T> typed;
    {
      const std::lock_guard lock(mutex_);
      if (const std::shared_ptr<Resource>* held = find(page, rid))
        typed = std::dynamic_pointer_cast<T>(*held);
    }
    if (!typed) return unexpected(invalid_rid(rid));
    return typed;
  }

  // The id under which the page holds `resource`, adding it when the page no longer has
  // it.
  [[nodiscard]] Result<ResourceId, std::string> id_of(const PageId& page,
                                                      const std::shared_ptr<Resource>& resource);

  // Counts `bytes` against the page's budget, or refuses when they do not fit in it.
  [[nodiscard]] Result<MemoryCharge, std::string> charge(const PageId& page, std::size_t bytes);
  // Counts one more menu or menu item against the page's bound, or refuses at the bound.
  [[nodiscard]] Result<MemoryCharge, std::string> charge_menu_node(const PageId& page);
  // Counts one more image call at work against the page's bound, or refuses at the bound.
  [[nodiscard]] Result<MemoryCharge, std::string> charge_image_call(const PageId& page);
  // Counts one more notification on its way against the page's bound, or refuses at the
  // bound.
  [[nodiscard]] Result<MemoryCharge, std::string> charge_notification(const PageId& page);

  // The page has left its window: its objects go, and nothing more is taken for it.
  void close_page(const PageId& page);
  // Whether the page has left its window. Callable from any thread.
  [[nodiscard]] bool has_left(const PageId& page) const;

  // The bytes every page's objects hold now, wherever they are kept.
  [[nodiscard]] std::size_t bytes_held() const { return *total_bytes_; }
  // The menus and menu items every page made that live now.
  [[nodiscard]] std::size_t menu_nodes_held() const { return *total_menu_nodes_; }

 private:
  struct Page {
    std::map<ResourceId, std::shared_ptr<Resource>> resources;
    ResourceId next = 1;
    std::shared_ptr<MemoryCharge::Counter> bytes = std::make_shared<MemoryCharge::Counter>(0);
    std::shared_ptr<MemoryCharge::Counter> menu_nodes = std::make_shared<MemoryCharge::Counter>(0);
    std::shared_ptr<MemoryCharge::Counter> image_calls = std::make_shared<MemoryCharge::Counter>(0);
    std::shared_ptr<MemoryCharge::Counter> notifications =
        std::make_shared<MemoryCharge::Counter>(0);
  };
  using Budget = std::shared_ptr<MemoryCharge::Counter> Page::*;

  [[nodiscard]] static std::string invalid_rid(ResourceId rid);
  // Under the lock.
  [[nodiscard]] const std::shared_ptr<Resource>* find(const PageId& page, ResourceId rid) const;
  [[nodiscard]] bool has_left_locked(const PageId& page) const;
  [[nodiscard]] Result<Page*, std::string> present_page(const PageId& page);
  // Counts `amount` in the page's `budget`, or refuses with `refusal` when it would pass
  // `limit`.
  [[nodiscard]] Result<MemoryCharge, std::string> charge_locked(
      const PageId& page, Budget budget, const std::shared_ptr<MemoryCharge::Counter>& total,
      std::size_t amount, std::size_t limit, std::string refusal);
  // Takes no ownership of a refused object, which must not die under the lock.
  [[nodiscard]] Result<ResourceId, std::string> add_locked(
      const PageId& page, const std::shared_ptr<Resource>& resource);

  mutable std::mutex mutex_;
  std::map<PageId, Page> pages_;
  // For each window, the lowest document number that may still be shown there: every page
  // below it has left.
  std::map<std::string, std::uint64_t, std::less<>> first_present_;
  std::shared_ptr<MemoryCharge::Counter> total_bytes_ = std::make_shared<MemoryCharge::Counter>(0);
  std::shared_ptr<MemoryCharge::Counter> total_menu_nodes_ =
      std::make_shared<MemoryCharge::Counter>(0);
  std::shared_ptr<MemoryCharge::Counter> total_image_calls_ =
      std::make_shared<MemoryCharge::Counter>(0);
  std::shared_ptr<MemoryCharge::Counter> total_notifications_ =
      std::make_shared<MemoryCharge::Counter>(0);
};

}  // namespace lumra::shell
