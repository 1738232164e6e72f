/*
 * Tests Names, which turns an ordered list of keys into a number and can list the keys again from
 * that number. Names charges its memory to the MemoBudget it is built with, so the tests watch
 * both sides: the outcome Intern returns, and the bytes that move between Names and the budget.
 * Intern answers kNoOutcome once a list no longer fits, and Clear makes room again.
 */
#include "spool/names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mailgauge::spool {
namespace {

std::vector<std::string> Keys(const Names& names, std::uint32_t outcome) {
  std::vector<std::string> keys;
  names.ForEachKey(outcome, [&keys](std::string_view k) { keys.emplace_back(k); });
  return keys;
}

TEST(NamesTest, TheSameKeysShareAnOutcomeInTheirOrder) {
  MemoBudget budget(1 << 20);
  Names names(budget);
  std::vector<std::string_view> ab = {"a.example", "b.example"}, ba = {"b.example", "a.example"};
  std::uint32_t first = names.Intern(ab);
  EXPECT_EQ(names.Intern(ab), first);
  std::uint32_t other = names.Intern(ba);
  EXPECT_NE(other, first);
  // An empty list is a result of its own and must not be confused with kNoOutcome, which stands
  // for nothing stored.
  EXPECT_NE(names.Intern({}), kNoOutcome);
  EXPECT_EQ(Keys(names, first), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(Keys(names, other), (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_TRUE(Keys(names, kNoOutcome).empty());
}

// Full is what tells an owner to start afresh, so it must mean the cap, not a
// budget that others may give back.
TEST(NamesTest, FullAtItsCapButNotWhenTheBudgetIsShort) {
  const struct {
    const char* name;
    std::int64_t budget;
    bool full;
  } cases[] = {
      {"the cap", std::int64_t{1} << 30, true},
      {"the budget", 100'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoBudget budget(c.budget);
    Names names(budget);
    const std::string pad(1000, 'x');
    int interned = 0;
    for (; interned < 100'000; ++interned) {
      std::string key = std::to_string(interned) + pad;
      std::string_view view = key;
      if (names.Intern({&view, 1}) == kNoOutcome) break;
    }
    EXPECT_LT(interned, 100'000);
    EXPECT_EQ(names.Full(), c.full);
    EXPECT_LE(names.Bytes(), Names::kMaxBytes);
    // No byte may be lost or charged twice: if Names holds 40,000 of 100,000 bytes, exactly 60,000
    // must be left.
    EXPECT_EQ(budget.Left() + names.Bytes(), c.budget);
    names.Clear();
    EXPECT_FALSE(names.Full());
    EXPECT_EQ(budget.Left(), c.budget);
    std::string_view again = "a.example";
    EXPECT_NE(names.Intern({&again, 1}), kNoOutcome);
  }
}

}  // namespace
}  // namespace mailgauge::spool
