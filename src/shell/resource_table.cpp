/*
 * Keeps, for each page, a numbered map of shared native objects and four budget counters, all
 * behind one mutex. Public methods take the lock and hand off to the `_locked` helpers, which
 * first ask `present_page` whether the page has left its window. A charge is a `MemoryCharge`
 * value: it adds to a page counter and a table-wide total when made, and subtracts from both when
 * destroyed or overwritten. So a count follows whoever holds the charge, not the table. Removed
 * objects are moved into locals so they are destroyed after the lock is released.
 */
#include "shell/resource_table.h"

#include <algorithm>
#include <utility>

namespace lumra::shell {

// The counters are shared atomics, so a charge can be released on any thread without the table's
// lock, even after its page entry is gone.
MemoryCharge::MemoryCharge(std::shared_ptr<Counter> page, std::shared_ptr<Counter> total,
                           std::size_t bytes)
    : page_(std::move(page)), total_(std::move(total)), bytes_(bytes) {
  *page_ += bytes_;
  *total_ += bytes_;
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : page_(std::move(other.page_)), total_(std::move(other.total_)), bytes_(other.bytes_) {
  // The moved-from charge has null counters, so its destructor gives nothing back.
  other.bytes_ = 0;
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    // Releases what this charge held before taking over `other`'s, so overwriting a charge never
    // leaves its amount counted.
    give_back();
    page_ = std::move(other.page_);
    total_ = std::move(other.total_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryCharge::~MemoryCharge() {
  give_back();
}

void MemoryCharge::give_back() {
  // A default-made or moved-from charge holds no counters; because the counters are reset below, a
  // second call is a no-op.
  if (!page_) return;
  *page_ -= bytes_;
  *total_ -= bytes_;
  page_.reset();
  total_.reset();
  bytes_ = 0;
}

Result<ResourceId, std::string> ResourceTable::add(const PageId& page,
                                                   std::shared_ptr<Resource> resource) {
  const std::lock_guard lock(mutex_);
  return add_locked(page, resource);
}

// A missing page and a missing id give the same text, so a page cannot tell another page's id from
// an unused one.
Result<void, std::string> ResourceTable::close(const PageId& page, ResourceId rid) {
  std::shared_ptr<Resource> dropped;
  {
    const std::lock_guard lock(mutex_);
    const auto held = pages_.find(page);
    if (held == pages_.end()) return unexpected(invalid_rid(rid));
    const auto found = held->second.resources.find(rid);
    if (found == held->second.resources.end()) return unexpected(invalid_rid(rid));
    // Moving the pointer out keeps the object alive past the lock; erasing alone would run its
    // destructor under the mutex.
    dropped = std::move(found->second);
    held->second.resources.erase(found);
  }
  // The object goes here, outside the lock: its destructor may release GTK objects
  // that call back into the table.
  return {};
}

// The scan compares pointers, not contents. When nothing matches, the add happens under the same
// lock, so no other thread can add the object in between.
Result<ResourceId, std::string> ResourceTable::id_of(const PageId& page,
                                                     const std::shared_ptr<Resource>& resource) {
  const std::lock_guard lock(mutex_);
  if (const auto held = pages_.find(page); held != pages_.end()) {
    for (const auto& [rid, object] : held->second.resources) {
      if (object == resource) return rid;
    }
  }
  return add_locked(page, resource);
}

Result<MemoryCharge, std::string> ResourceTable::charge(const PageId& page, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  return charge_locked(page, &Page::bytes, total_bytes_, bytes, kMaxBytesPerPage,
                       "too many image bytes: close some images before making more (at most " +
                           std::to_string(kMaxBytesPerPage) + " bytes)");
}

Result<MemoryCharge, std::string> ResourceTable::charge_menu_node(const PageId& page) {
  const std::lock_guard lock(mutex_);
  return charge_locked(
      page, &Page::menu_nodes, total_menu_nodes_, 1, kMaxMenuNodesPerPage,
      "too many menus and menu items: at most " + std::to_string(kMaxMenuNodesPerPage));
}

Result<MemoryCharge, std::string> ResourceTable::charge_image_call(const PageId& page) {
  const std::lock_guard lock(mutex_);
  return charge_locked(page, &Page::image_calls, total_image_calls_, 1, kMaxImageCallsPerPage,
                       "too many image calls at once: wait for earlier ones to answer (at most " +
                           std::to_string(kMaxImageCallsPerPage) + ")");
}

Result<MemoryCharge, std::string> ResourceTable::charge_notification(const PageId& page) {
  const std::lock_guard lock(mutex_);
  return charge_locked(page, &Page::notifications, total_notifications_, 1,
                       kMaxNotificationsPerPage,
                       "too many notifications on their way to the desktop: wait for earlier ones "
                       "to be shown (at most " +
                           std::to_string(kMaxNotificationsPerPage) + ")");
}

void ResourceTable::close_page(const PageId& page) {
  std::map<ResourceId, std::shared_ptr<Resource>> dropped;
  {
    const std::lock_guard lock(mutex_);
    // A window seen for the first time starts at 0. `max` keeps a late close of an older page from
    // lowering the mark: with mark 5, closing document 3 leaves 5, and closing document 7 raises
    // it to 8.
    std::uint64_t& first = first_present_[page.window];
    first = std::max(first, page.document + 1);
    if (auto held = pages_.extract(page)) dropped = std::move(held.mapped().resources);
  }
  // The objects go on return, outside the lock, as in close.
}

bool ResourceTable::has_left(const PageId& page) const {
  const std::lock_guard lock(mutex_);
  return has_left_locked(page);
}

bool ResourceTable::has_left_locked(const PageId& page) const {
  const auto first = first_present_.find(page.window);
  // A window with no mark has had no page close, so none of its pages counts as left.
  return first != first_present_.end() && page.document < first->second;
}

std::string ResourceTable::invalid_rid(ResourceId rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

const std::shared_ptr<Resource>* ResourceTable::find(const PageId& page, ResourceId rid) const {
  const auto held = pages_.find(page);
  if (held == pages_.end()) return nullptr;
  const auto found = held->second.resources.find(rid);
  return found == held->second.resources.end() ? nullptr : &found->second;
}

Result<ResourceTable::Page*, std::string> ResourceTable::present_page(const PageId& page) {
  // An operation that outlived its page (an update check) has nothing left to give it to.
  if (has_left_locked(page)) return unexpected(std::string(kPageLeftText));
  // `operator[]` makes the Page, with counters at zero, on the page's first add or charge.
  return &pages_[page];
}

Result<MemoryCharge, std::string> ResourceTable::charge_locked(
    const PageId& page, Budget budget, const std::shared_ptr<MemoryCharge::Counter>& total,
    std::size_t amount, std::size_t limit, std::string refusal) {
  auto present = present_page(page);
  if (!present) return unexpected(present.error());
  const std::shared_ptr<MemoryCharge::Counter>& held = (*present)->*budget;
  // Comparing against the room left, rather than `held + amount`, cannot overflow, and a counter
  // at or above the limit leaves room 0. With limit 16 and 15 held, one more fits; with 16 held,
  // it is refused.
  if (amount > limit - std::min<std::size_t>(*held, limit)) return unexpected(std::move(refusal));
  // The constructor adds `amount` to both counters, so the budget is taken as soon as the result
  // exists.
  return MemoryCharge(held, total, amount);
}

Result<ResourceId, std::string> ResourceTable::add_locked(
    const PageId& page, const std::shared_ptr<Resource>& resource) {
  auto present = present_page(page);
  if (!present) return unexpected(present.error());
  Page& held = **present;
  // Ids come from a per-page counter that starts at 1 and only increments, so closing an id does
  // not free its number for the next add.
  if (held.resources.size() >= kMaxResourcesPerPage) {
    return unexpected("too many resources: close some before making more (at most " +
                      std::to_string(kMaxResourcesPerPage) + ")");
  }
  const ResourceId rid = held.next++;
  // The table stores its own copy of the pointer, and the caller keeps theirs, so a refused add
  // destroys nothing under the lock.
  held.resources.emplace(rid, resource);
  return rid;
}

}  // namespace lumra::shell
