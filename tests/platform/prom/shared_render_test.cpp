#include "platform/prom/shared_render.h"

#include <atomic>
#include <chrono>
#include <future>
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
  return {{}, false, std::make_shared<const std::string>(std::move(text))};
}

// A render that blocks until released, counting how many began.
struct Gate {
  std::atomic<int> begun{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();

  SharedRenders::Render Make(std::string text) {
    return [this, text] {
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
  auto early = std::async(std::launch::async, [&] { return renders.Next("k", gate.Make("r")); });
  ASSERT_TRUE(WaitFor([&] { return gate.begun == 1; }));
  std::vector<std::future<std::shared_ptr<const Rendered>>> late;
  for (int i = 0; i < 8; ++i) {
    late.push_back(
        std::async(std::launch::async, [&] { return renders.Next("k", gate.Make("r")); }));
  }
  ASSERT_TRUE(WaitFor([&] { return renders.Waiting() == 8; }));
  gate.open.set_value();
  EXPECT_EQ(*early.get()->body, "r1");
  const std::shared_ptr<const Rendered> first = late[0].get();
  EXPECT_EQ(*first->body, "r2");
  for (std::size_t i = 1; i < late.size(); ++i) EXPECT_EQ(late[i].get(), first);
  EXPECT_EQ(gate.begun, 2);
  // Nothing is kept once its callers have it: the next call renders anew.
  EXPECT_EQ(*renders.Next("k", [] { return Body("fresh"); })->body, "fresh");
}

// Keys render apart, no more than the limit at once; the rest wait.
TEST(SharedRendersTest, KeysRenderApartWithinTheLimit) {
  SharedRenders renders(2);
  Gate gate;
  std::vector<std::future<std::shared_ptr<const Rendered>>> calls;
  for (const char* key : {"a", "b", "c"}) {
    calls.push_back(
        std::async(std::launch::async, [&, key] { return renders.Next(key, gate.Make(key)); }));
  }
  ASSERT_TRUE(WaitFor([&] { return gate.begun == 2 && renders.Waiting() == 1; }));
  gate.open.set_value();
  std::set<std::string> bodies;
  for (auto& c : calls) bodies.insert(c.get()->body->substr(0, 1));
  EXPECT_EQ(bodies, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(gate.begun, 3);
  EXPECT_EQ(gate.most, 2);
}

// A render that throws throws to each caller that shared it, and the key is
// free again afterwards.
TEST(SharedRendersTest, ThrownRenderReachesEverySharer) {
  SharedRenders renders(1);
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<int> begun{0};
  auto boom = [&]() -> Rendered {
    ++begun;
    going.wait();
    throw std::runtime_error("boom");
  };
  auto first = std::async(std::launch::async, [&] { return renders.Next("k", boom); });
  ASSERT_TRUE(WaitFor([&] { return begun == 1; }));
  auto second = std::async(std::launch::async, [&] { return renders.Next("k", boom); });
  auto third = std::async(std::launch::async, [&] { return renders.Next("k", boom); });
  ASSERT_TRUE(WaitFor([&] { return renders.Waiting() == 2; }));
  go.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_THROW(third.get(), std::runtime_error);
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(*renders.Next("k", [] { return Body("ok"); })->body, "ok");
}

}  // namespace
}  // namespace platform::prom
