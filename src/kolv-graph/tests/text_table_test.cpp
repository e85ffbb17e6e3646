#include "text_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolv::graph {
namespace {

TEST(TextTable, EachTextHasOneValueWhoseAddressSurvivesGrowth) {
  // Texts that share their first or last eight bytes, lengths around the hash's word size,
  // and enough of them to grow the table several times.
  std::vector<std::string> texts = {"", "a", "abcdefgh", "abcdefghi", "xbcdefghi", "abcdefgh\0"};
  texts.back() = std::string("abcdefgh\0", 9);
  for (int i = 0; i < 500; ++i) texts.push_back("entity name " + std::to_string(i));

  TextTable<int> table;
  std::vector<int*> first;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto [value, made] = table.find_or_add(texts[i]);
    ASSERT_TRUE(made) << i;
    *value = static_cast<int>(i);
    first.push_back(value);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string copy = texts[i];  // equal text at another address
    auto [value, made] = table.find_or_add(copy);
    EXPECT_FALSE(made) << i;
    EXPECT_EQ(value, first[i]) << i;
    EXPECT_EQ(*value, static_cast<int>(i));
  }
}

TEST(TextTable, AViewWithoutDataIsTheEmptyText) {
  TextTable<int> table;
  auto [empty, made] = table.find_or_add(std::string_view());
  ASSERT_TRUE(made);
  *empty = 7;
  auto [again, made_again] = table.find_or_add(std::string_view("", 0));
  EXPECT_FALSE(made_again);
  EXPECT_EQ(again, empty);
  auto [other, made_other] = table.find_or_add("x");
  EXPECT_TRUE(made_other);
  EXPECT_NE(other, empty);
}

}  // namespace
}  // namespace kolv::graph
