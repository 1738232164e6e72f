#include "platform/prom/shared_render.h"

#include <utility>

namespace platform::prom {

SharedRenders::SharedRenders(std::size_t max_running)
    : max_running_(max_running == 0 ? 1 : max_running) {}

std::shared_ptr<const Rendered> SharedRenders::Next(const std::string& key, Due due,
                                                    const Render& render) {
  sync::MutexLock lock(mu_);
  Slot& slot = slots_[key];  // stays while a round of it waits, which includes ours
  const bool first = !slot.next;
  if (first) slot.next = std::make_shared<Round>();
  const std::shared_ptr<Round> mine = slot.next;
  if (due && (!mine->due || *due < *mine->due)) mine->due = due;
  ++waiting_;
  if (!first) {
    // The first caller of the round runs it; the rest wait for its end.
    while (!mine->done) lock.Wait(mine->ended);
    --waiting_;
    if (mine->thrown) std::rethrow_exception(mine->thrown);
    return mine->result;
  }
  while (slot.running || running_ >= max_running_) lock.Wait(free_);
  --waiting_;
  slot.running = mine;
  slot.next = nullptr;  // no one joins the round any more, so its due is final
  ++running_;
  const Due round_due = mine->due;
  lock.Unlock();

  std::shared_ptr<const Rendered> result;
  std::exception_ptr thrown;
  try {
    result = std::make_shared<const Rendered>(render(round_due));
  } catch (...) {
    thrown = std::current_exception();
  }

  lock.Lock();
  mine->result = result;
  mine->thrown = thrown;
  mine->done = true;
  slot.running = nullptr;
  --running_;
  if (!slot.next) slots_.erase(key);
  lock.Unlock();
  mine->ended.notify_all();
  free_.notify_all();
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

int SharedRenders::Waiting() const {
  sync::MutexLock lock(mu_);
  return waiting_;
}

}  // namespace platform::prom
