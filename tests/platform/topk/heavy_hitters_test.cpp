#include "platform/topk/heavy_hitters.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::topk {
namespace {

using Entry = HeavyHitters::Entry;

std::uint64_t Sum(const HeavyHitters::Top& top) {
  std::uint64_t sum = top.other;
  for (const Entry& e : top.named) sum += e.count;
  return sum;
}

TEST(HeavyHittersTest, ExactWhileTheKeysFit) {
  HeavyHitters h(4);
  // a: 3 (least 5), b: 2, c: 2 (least 1), d: 1, in an interleaved order.
  for (auto [key, value] :
       {std::pair{"a", 9}, {"b", 4}, {"a", 5}, {"c", 3}, {"d", 8}, {"c", 1}, {"a", 7}, {"b", 6}}) {
    h.Add(key, value);
  }
  EXPECT_TRUE(h.exact());
  EXPECT_EQ(h.total(), 8u);

  HeavyHitters::Top top = h.Summarize(3);
  ASSERT_EQ(top.named.size(), 3u);
  // Ties in key order.
  EXPECT_EQ(top.named[0].key, "a");
  EXPECT_EQ(top.named[0].count, 3u);
  EXPECT_EQ(top.named[0].least, 5);
  EXPECT_EQ(top.named[1].key, "b");
  EXPECT_EQ(top.named[1].count, 2u);
  EXPECT_EQ(top.named[1].least, 4);
  EXPECT_EQ(top.named[2].key, "c");
  EXPECT_EQ(top.named[2].least, 1);
  EXPECT_EQ(top.other, 1u);
  EXPECT_EQ(top.other_least, 8);

  HeavyHitters::Top all = h.Summarize(100);
  EXPECT_EQ(all.named.size(), 4u);
  EXPECT_EQ(all.other, 0u);
  EXPECT_EQ(all.other_least, HeavyHitters::kNoValue);
}

TEST(HeavyHittersTest, NoValueAndEmpty) {
  HeavyHitters h(2);
  HeavyHitters::Top empty = h.Summarize(10);
  EXPECT_TRUE(empty.named.empty());
  EXPECT_EQ(empty.other, 0u);
  h.Add("a");
  HeavyHitters::Top top = h.Summarize(10);
  ASSERT_EQ(top.named.size(), 1u);
  EXPECT_EQ(top.named[0].least, HeavyHitters::kNoValue);
}

// Past its slots: never above the truth, at most N / slots below it, every
// key more frequent than N / slots named, and the figures add up to N.
TEST(HeavyHittersTest, WithinTheBoundPastItsSlots) {
  constexpr std::size_t kSlots = 64;
  std::mt19937 random(7);
  // Zipf-like: key k about 1/k of the time, over 5,000 keys.
  std::vector<double> weights;
  for (int k = 1; k <= 5000; ++k) weights.push_back(1.0 / k);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  HeavyHitters h(kSlots);
  std::map<std::string, std::uint64_t> truth;
  std::map<std::string, std::int64_t> least;
  for (int i = 0; i < 50'000; ++i) {
    std::string key = "k" + std::to_string(pick(random));
    std::int64_t value = static_cast<std::int64_t>(random() % 1'000'000);
    h.Add(key, value);
    ++truth[key];
    auto [it, fresh] = least.try_emplace(key, value);
    if (!fresh) it->second = std::min(it->second, value);
  }
  EXPECT_FALSE(h.exact());
  const std::uint64_t n = h.total();
  HeavyHitters::Top top = h.Summarize(kSlots);
  EXPECT_EQ(Sum(top), n);
  std::int64_t least_of_all = HeavyHitters::kNoValue;
  for (const auto& [key, v] : least) least_of_all = std::min(least_of_all, v);
  std::int64_t least_reported = top.other_least;
  for (const Entry& e : top.named) {
    EXPECT_LE(e.count, truth.at(e.key)) << e.key;
    EXPECT_GE(e.count + n / kSlots, truth.at(e.key)) << e.key;
    EXPECT_GE(e.least, least.at(e.key)) << e.key << ": least over the counted ones only";
    least_reported = std::min(least_reported, e.least);
  }
  EXPECT_EQ(least_reported, least_of_all) << "no value is lost: named or in other";
  for (const auto& [key, count] : truth) {
    if (count <= n / kSlots) continue;
    const std::string& k = key;  // clang 14 cannot capture a structured binding
    bool named = std::any_of(top.named.begin(), top.named.end(),
                             [&k](const Entry& e) { return e.key == k; });
    EXPECT_TRUE(named) << key << " seen " << count << " times";
  }
}

// Ten keys at 1% each among a crowd of keys seen once, far more than the
// slots: all ten named, with their exact counts.
TEST(HeavyHittersTest, PlantedKeysAmongDistinctOnesAreExact) {
  HeavyHitters h(512);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uint64_t planted[10] = {};
  for (int i = 0; i < 100'000; ++i) {
    int p = percent(random);
    if (p < 10) {
      h.Add("planted" + std::to_string(p));
      ++planted[p];
    } else {
      h.Add("once" + std::to_string(i));
    }
  }
  HeavyHitters::Top top = h.Summarize(10);
  ASSERT_EQ(top.named.size(), 10u);
  for (const Entry& e : top.named) {
    ASSERT_TRUE(e.key.starts_with("planted")) << e.key;
    EXPECT_EQ(e.count, planted[std::stoi(e.key.substr(7))]) << e.key;
  }
  EXPECT_EQ(Sum(top), 100'000u);
}

}  // namespace
}  // namespace platform::topk
