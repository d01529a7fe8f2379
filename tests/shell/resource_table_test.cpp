// The table of page-held objects: ids name one object of one type, closing drops the
// table's hold only, and a page cannot fill memory with objects it never closes.
#include "shell/resource_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace lumra::shell {
namespace {

struct Apple final : Resource {};
struct Pear final : Resource {};

TEST(ResourceTable, IdsNameOneObjectOfOneTypeUntilClosed) {
  ResourceTable table;
  const auto apple = std::make_shared<Apple>();
  const ResourceId first = table.add(apple).value();
  const ResourceId second = table.add(std::make_shared<Pear>()).value();
  EXPECT_NE(first, second);
  EXPECT_EQ(table.get<Apple>(first).value(), apple);
  EXPECT_EQ(table.get<Apple>(second).error(),
            "resource id " + std::to_string(second) + " is invalid");
  EXPECT_EQ(table.id_of(apple).value(), first);

  ASSERT_TRUE(table.close(first));
  EXPECT_FALSE(table.get<Apple>(first));
  EXPECT_EQ(table.close(first).error(), "resource id " + std::to_string(first) + " is invalid");
  EXPECT_EQ(apple.use_count(), 1);
  // An object the table dropped comes back under a new id.
  EXPECT_NE(table.id_of(apple).value(), first);
}

TEST(ResourceTable, RefusesMoreThanItsBoundUntilSomethingIsClosed) {
  ResourceTable table;
  ResourceId last = 0;
  for (std::size_t i = 0; i < ResourceTable::kMaxResources; ++i)
    last = table.add(std::make_shared<Apple>()).value();
  EXPECT_EQ(table.add(std::make_shared<Apple>()).error(),
            "too many resources: close some before making more (at most 4096)");
  ASSERT_TRUE(table.close(last));
  EXPECT_TRUE(table.add(std::make_shared<Apple>()));
}

}  // namespace
}  // namespace lumra::shell
