#pragma once
// A flag one thread sets to tell another that its work is no longer wanted
// (a page whose client has gone), with a hook that breaks off what the
// worker is waiting for (a database statement) from the cancelling thread.
#include <atomic>
#include <functional>
#include <mutex>

namespace ls {

class CancelToken {
 public:
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sets the flag, and runs the hook once if one is set; from any thread.
  void Cancel() {
    const std::lock_guard<std::mutex> guard(lock_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    if (hook_) hook_();
  }
  // The hook Cancel runs; its owner removes it (nullptr) before anything it
  // uses goes away. Cancel and the change never overlap.
  void SetHook(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;
  std::function<void()> hook_;
};

}  // namespace ls
