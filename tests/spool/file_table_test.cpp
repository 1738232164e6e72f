#include "spool/file_table.h"

#include <cstdint>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "spool/mix.h"

namespace mailgauge::spool {
namespace {

struct Entry {
  std::uint64_t key = 0;
  std::uint64_t value = 0;
};

// Random inserts and erases against a map, on budgets from roomy to one that
// refuses growth, with others at times holding every byte left so that a
// shrink cannot get its second table: the table holds exactly what it
// accepted, and gives every byte back.
TEST(FileTableTest, RandomOperationsAgreeWithAMapWhateverTheBudget) {
  for (std::int64_t bytes : {std::int64_t{1} << 20, std::int64_t{4096}, std::int64_t{1536}}) {
    SCOPED_TRACE(bytes);
    MemoBudget budget(bytes);
    std::map<std::uint64_t, std::uint64_t> oracle;
    {
      FileTable<Entry> table(budget);
      std::mt19937_64 random(42);
      std::int64_t held = 0;  // by others
      for (int step = 0; step < 20'000; ++step) {
        std::uint64_t key = Mix64(random() % 400 + 1);
        // Inserts outrun erases, so the table grows until a sweep.
        const std::uint64_t dice = random() % 100;
        enum {
          kInsert,
          kErase,
          kHoldOrGive,
          kSweep
        } kind = dice < 55   ? kInsert
                 : dice < 85 ? kErase
                 : dice < 98 ? kHoldOrGive
                             : kSweep;
        switch (kind) {
          case kInsert:
            if (Entry* e = table.Insert(key)) {
              e->value = step;
              oracle[key] = step;
            } else {
              EXPECT_FALSE(oracle.count(key)) << "an entry it holds is always found";
            }
            break;
          case kErase:
            EXPECT_EQ(table.Erase(key), oracle.erase(key) == 1);
            break;
          case kHoldOrGive:
            if (held == 0) {
              held = budget.Left();
              ASSERT_TRUE(budget.Take(held));
            } else {
              budget.Give(held);
              held = 0;
            }
            break;
          case kSweep:
            // Most gone at once: the table shrinks, or stays whole when the
            // budget cannot hold both.
            table.EraseIf([&oracle](const Entry& e) {
              bool gone = e.value % 5 != 0;
              if (gone) oracle.erase(e.key);
              return gone;
            });
        }
        ASSERT_EQ(table.Size(), oracle.size());
        ASSERT_EQ(budget.Left() + held + table.Bytes(), bytes);
      }
      budget.Give(held);
      std::size_t seen = 0;
      table.ForEach([&](const Entry& e) {
        ++seen;
        auto it = oracle.find(e.key);
        ASSERT_NE(it, oracle.end());
        EXPECT_EQ(e.value, it->second);
      });
      EXPECT_EQ(seen, oracle.size());
    }
    EXPECT_EQ(budget.Left(), bytes);
  }
}

}  // namespace
}  // namespace mailgauge::spool
