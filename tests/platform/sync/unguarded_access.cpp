// Must not compile under clang's thread-safety analysis: each function breaks
// one rule. Built with -DBREAK=<n> so that every rule fails on its own.
#include "platform/sync/mutex.h"

class Counter {
 public:
#if BREAK == 1
  void Bump() { ++hits_; }  // a guarded member without its mutex
#elif BREAK == 2
  void Bump() { BumpLocked(); }  // a REQUIRES function without the mutex
#elif BREAK == 3
  int Read() {
    platform::sync::ReaderLock lock(rw_);
    return shared_ += 1;  // a write under a reader lock
  }
#else
  void Bump() {
    platform::sync::MutexLock lock(mu_);
    BumpLocked();
  }
#endif

 private:
  void BumpLocked() REQUIRES(mu_) { ++hits_; }
  platform::sync::Mutex mu_;
  int hits_ GUARDED_BY(mu_) = 0;
  platform::sync::SharedMutex rw_;
  int shared_ GUARDED_BY(rw_) = 0;
};
