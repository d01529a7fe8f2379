// The table of page-held objects: ids name one object of one type of one page, closing
// drops the table's hold only, a page cannot fill memory with objects it never closes,
// and a page that leaves takes everything it made with it.
#include "shell/resource_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace lumra::shell {
namespace {

struct Apple final : Resource {};
struct Pear final : Resource {};

// An object that holds bytes of its page's budget, as an image does.
struct Loaf final : Resource {
  explicit Loaf(MemoryCharge held) : charge(std::move(held)) {}
  MemoryCharge charge;
};

const PageId kChat{"main", 7};
const PageId kControl{"control", 8};

TEST(ResourceTable, IdsNameOneObjectOfOneTypeUntilClosed) {
  ResourceTable table;
  const auto apple = std::make_shared<Apple>();
  const ResourceId first = table.add(kChat, apple).value();
  const ResourceId second = table.add(kChat, std::make_shared<Pear>()).value();
  EXPECT_NE(first, second);
  EXPECT_EQ(table.get<Apple>(kChat, first).value(), apple);
  EXPECT_EQ(table.get<Apple>(kChat, second).error(),
            "resource id " + std::to_string(second) + " is invalid");
  EXPECT_EQ(table.id_of(kChat, apple).value(), first);

  ASSERT_TRUE(table.close(kChat, first));
  EXPECT_FALSE(table.get<Apple>(kChat, first));
  EXPECT_EQ(table.close(kChat, first).error(),
            "resource id " + std::to_string(first) + " is invalid");
  EXPECT_EQ(apple.use_count(), 1);
  // An object the table dropped comes back under a new id.
  EXPECT_NE(table.id_of(kChat, apple).value(), first);
}

TEST(ResourceTable, AnotherPagesIdAnswersAsOneThatNamesNothing) {
  ResourceTable table;
  const auto apple = std::make_shared<Apple>();
  const ResourceId rid = table.add(kControl, apple).value();
  EXPECT_EQ(table.get<Apple>(kChat, rid).error(),
            "resource id " + std::to_string(rid) + " is invalid");
  EXPECT_EQ(table.close(kChat, rid).error(), "resource id " + std::to_string(rid) + " is invalid");
  // The same document number in another window is another page.
  EXPECT_FALSE(table.get<Apple>(PageId{"main", kControl.document}, rid));
  EXPECT_EQ(table.get<Apple>(kControl, rid).value(), apple);
  // Each page numbers its own objects, so its ids tell nothing of the others'.
  EXPECT_EQ(table.add(kChat, std::make_shared<Pear>()).value(), rid);
}

TEST(ResourceTable, EachPageHasItsOwnBoundOfObjects) {
  ResourceTable table;
  ResourceId last = 0;
  for (std::size_t i = 0; i < ResourceTable::kMaxResourcesPerPage; ++i)
    last = table.add(kChat, std::make_shared<Apple>()).value();
  EXPECT_EQ(table.add(kChat, std::make_shared<Apple>()).error(),
            "too many resources: close some before making more (at most 512)");
  EXPECT_TRUE(table.add(kControl, std::make_shared<Apple>()));
  ASSERT_TRUE(table.close(kChat, last));
  EXPECT_TRUE(table.add(kChat, std::make_shared<Apple>()));
}

TEST(ResourceTable, BytesCountWhileTheirObjectLivesWhoeverHoldsIt) {
  ResourceTable table;
  const std::size_t budget = ResourceTable::kMaxBytesPerPage;
  auto loaf = std::make_shared<Loaf>(table.charge(kChat, budget - 10).value());
  const ResourceId rid = table.add(kChat, loaf).value();
  EXPECT_EQ(table.bytes_held(), budget - 10);
  EXPECT_EQ(table.charge(kChat, 11).error(),
            "too many image bytes: close some images before making more (at most 33554432 "
            "bytes)");
  EXPECT_TRUE(table.charge(kChat, 10));
  EXPECT_TRUE(table.charge(kControl, budget));
  // A closed id whose object is still held elsewhere (an icon in a menu) still counts.
  ASSERT_TRUE(table.close(kChat, rid));
  EXPECT_FALSE(table.charge(kChat, 11));
  loaf.reset();
  EXPECT_EQ(table.bytes_held(), 0U);
  EXPECT_TRUE(table.charge(kChat, budget));
}

TEST(ResourceTable, EachPageHasItsOwnBoundOfMenusAndItems) {
  ResourceTable table;
  std::vector<MemoryCharge> items;
  for (std::size_t i = 0; i < ResourceTable::kMaxMenuNodesPerPage; ++i)
    items.push_back(table.charge_menu_node(kChat).value());
  EXPECT_EQ(table.charge_menu_node(kChat).error(), "too many menus and menu items: at most 4096");
  // A page at its bound takes nothing from the others.
  EXPECT_TRUE(table.charge_menu_node(kControl));
  EXPECT_EQ(table.menu_nodes_held(), ResourceTable::kMaxMenuNodesPerPage);
  items.pop_back();
  EXPECT_TRUE(table.charge_menu_node(kChat));
  items.clear();
  EXPECT_EQ(table.menu_nodes_held(), 0U);
  table.close_page(kChat);
  EXPECT_EQ(table.charge_menu_node(kChat).error(), "the page has left its window");
}

TEST(ResourceTable, EachPageHasItsOwnBoundsOfCallsInFlight) {
  using Charge = Result<MemoryCharge, std::string> (ResourceTable::*)(const PageId&);
  const struct {
    Charge charge;
    std::size_t bound;
    std::string refusal;
  } cases[] = {
      {&ResourceTable::charge_image_call, ResourceTable::kMaxImageCallsPerPage,
       "too many image calls at once: wait for earlier ones to answer (at most 16)"},
      {&ResourceTable::charge_notification, ResourceTable::kMaxNotificationsPerPage,
       "too many notifications on their way to the desktop: wait for earlier ones to be shown "
       "(at most 64)"},
  };
  for (const auto& [charge, bound, refusal] : cases) {
    SCOPED_TRACE(refusal);
    ResourceTable table;
    std::vector<MemoryCharge> in_flight;
    for (std::size_t i = 0; i < bound; ++i) in_flight.push_back((table.*charge)(kChat).value());
    EXPECT_EQ((table.*charge)(kChat).error(), refusal);
    EXPECT_TRUE((table.*charge)(kControl));
    // A call that ends makes room for the next.
    in_flight.pop_back();
    EXPECT_TRUE((table.*charge)(kChat));
    table.close_page(kChat);
    EXPECT_EQ((table.*charge)(kChat).error(), "the page has left its window");
  }
}

TEST(ResourceTable, APageThatLeftKeepsNothingAndGetsNothingMore) {
  ResourceTable table;
  const auto apple = std::make_shared<Apple>();
  auto loaf = std::make_shared<Loaf>(table.charge(kChat, 1000).value());
  ASSERT_TRUE(table.add(kChat, apple));
  ASSERT_TRUE(table.add(kChat, std::move(loaf)));
  const ResourceId kept = table.add(kControl, std::make_shared<Pear>()).value();
  ASSERT_EQ(table.bytes_held(), 1000U);

  table.close_page(kChat);
  EXPECT_EQ(apple.use_count(), 1);
  EXPECT_EQ(table.bytes_held(), 0U);
  EXPECT_TRUE(table.get<Pear>(kControl, kept));
  // What finishes for the page after it left (an update check) is refused, and so is
  // anything for an earlier document of the window; the next document starts afresh.
  const std::string left = "the page has left its window";
  EXPECT_EQ(table.add(kChat, std::make_shared<Apple>()).error(), left);
  EXPECT_EQ(table.charge(kChat, 1).error(), left);
  EXPECT_EQ(table.add(PageId{"main", kChat.document - 1}, std::make_shared<Apple>()).error(), left);
  EXPECT_EQ(table.add(PageId{"main", kChat.document + 1}, std::make_shared<Apple>()).value(), 1U);
}

}  // namespace
}  // namespace lumra::shell
