#include "platform/prom/shared_render.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::prom {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or five seconds pass.
template <class Pred>
bool WaitFor(Pred done) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Rendered Body(std::string text) {
  Rendered r;
  r.body = std::make_shared<const std::string>(std::move(text));
  return r;
}

// A render that blocks until released, counting how many began.
struct Gate {
  std::atomic<int> begun{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();

  SharedRenders::Render Make(std::string text) {
    return [this, text](Due) {
      const int n = ++begun;
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      opened.wait();
      --running;
      return Body(text + std::to_string(n));
    };
  }
};

// Callers that come while a render runs share the next one, which begins
// after them; the running one's callers do not see it.
TEST(SharedRendersTest, CallersDuringARenderShareTheNextOne) {
  SharedRenders renders(2);
  Gate gate;
  auto early = std::async(std::launch::async,
                          [&] { return renders.Next("k", std::nullopt, gate.Make("r")); });
  ASSERT_TRUE(WaitFor([&] { return gate.begun == 1; }));
  std::vector<std::future<std::shared_ptr<const Rendered>>> late;
  for (int i = 0; i < 8; ++i) {
    late.push_back(std::async(std::launch::async,
                              [&] { return renders.Next("k", std::nullopt, gate.Make("r")); }));
  }
  ASSERT_TRUE(WaitFor([&] { return renders.Waiting() == 8; }));
  gate.open.set_value();
  EXPECT_EQ(*early.get()->body, "r1");
  const std::shared_ptr<const Rendered> first = late[0].get();
  EXPECT_EQ(*first->body, "r2");
  for (std::size_t i = 1; i < late.size(); ++i) EXPECT_EQ(late[i].get(), first);
  EXPECT_EQ(gate.begun, 2);
  // Nothing is kept once its callers have it: the next call renders anew.
  EXPECT_EQ(*renders.Next("k", std::nullopt, [](Due) { return Body("fresh"); })->body, "fresh");
}

// Keys render apart, no more than the limit at once; the rest wait.
TEST(SharedRendersTest, KeysRenderApartWithinTheLimit) {
  SharedRenders renders(2);
  Gate gate;
  std::vector<std::future<std::shared_ptr<const Rendered>>> calls;
  for (const char* key : {"a", "b", "c"}) {
    calls.push_back(std::async(
        std::launch::async, [&, key] { return renders.Next(key, std::nullopt, gate.Make(key)); }));
  }
  ASSERT_TRUE(WaitFor([&] { return gate.begun == 2 && renders.Waiting() == 1; }));
  gate.open.set_value();
  std::set<std::string> bodies;
  for (auto& c : calls) bodies.insert(c.get()->body->substr(0, 1));
  EXPECT_EQ(bodies, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(gate.begun, 3);
  EXPECT_EQ(gate.most, 2);
}

// A round runs by the earliest due time of its callers, whichever of them runs
// it; a caller without one leaves it as it is.
TEST(SharedRendersTest, ARoundRunsByTheEarliestDueOfItsCallers) {
  SharedRenders renders(1);
  const Clock::time_point t0 = Clock::now();
  std::mutex mu;
  std::vector<Due> dues;  // each render's, in order
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  auto render = [&](Due due) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      dues.push_back(due);
      n = dues.size();
    }
    if (n == 1) going.wait();
    return Body("r" + std::to_string(n));
  };
  auto call = [&](Due due) {
    return std::async(std::launch::async, [&, due] { return renders.Next("k", due, render); });
  };
  auto first = call(t0 + std::chrono::seconds(50));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return dues.size() == 1;
  }));
  std::vector<std::future<std::shared_ptr<const Rendered>>> late;
  late.push_back(call(t0 + std::chrono::seconds(30)));  // the round's runner
  ASSERT_TRUE(WaitFor([&] { return renders.Waiting() == 1; }));
  for (Due due : {Due{}, Due{t0 + std::chrono::seconds(10)}, Due{t0 + std::chrono::seconds(20)}}) {
    late.push_back(call(due));
  }
  ASSERT_TRUE(WaitFor([&] { return renders.Waiting() == 4; }));
  go.set_value();
  EXPECT_EQ(*first.get()->body, "r1");
  for (auto& f : late) EXPECT_EQ(*f.get()->body, "r2");
  EXPECT_EQ(*renders.Next("k", std::nullopt, render)->body, "r3");
  std::lock_guard lock(mu);
  EXPECT_EQ(dues, (std::vector<Due>{t0 + std::chrono::seconds(50), t0 + std::chrono::seconds(10),
                                    std::nullopt}));
}

// A render that throws throws to each caller that shared it, and the key is
// free again afterwards.
TEST(SharedRendersTest, ThrownRenderReachesEverySharer) {
  SharedRenders renders(1);
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<int> begun{0};
  auto boom = [&](Due) -> Rendered {
    ++begun;
    going.wait();
    throw std::runtime_error("boom");
  };
  auto first =
      std::async(std::launch::async, [&] { return renders.Next("k", std::nullopt, boom); });
  ASSERT_TRUE(WaitFor([&] { return begun == 1; }));
  auto second =
      std::async(std::launch::async, [&] { return renders.Next("k", std::nullopt, boom); });
  auto third =
      std::async(std::launch::async, [&] { return renders.Next("k", std::nullopt, boom); });
  ASSERT_TRUE(WaitFor([&] { return renders.Waiting() == 2; }));
  go.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_THROW(third.get(), std::runtime_error);
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(*renders.Next("k", std::nullopt, [](Due) { return Body("ok"); })->body, "ok");
}

}  // namespace
}  // namespace platform::prom
