/*
 * Keeps the installed test in a shared_ptr guarded by a mutex. requested() copies the pointer
 * under the lock and calls the test outside it, so a slow test blocks nobody, and a When destroyed
 * meanwhile leaves the copy alive.
 */
#include "platform/cancel.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace cancel {
namespace {

std::mutex mu;
std::shared_ptr<const std::function<bool()>> test;
std::atomic<bool> was_fired{false};

}  // namespace

When::When(std::function<bool()> stop) {
  auto t = std::make_shared<const std::function<bool()>>(std::move(stop));
  std::lock_guard lock(mu);
  test = std::move(t);
  was_fired = false;
}

When::~When() {
  std::lock_guard lock(mu);
  test.reset();
  was_fired = false;
}

bool When::fired() const { return was_fired; }

bool requested() {
  std::shared_ptr<const std::function<bool()>> t;
  {
    std::lock_guard lock(mu);
    t = test;
  }
  if (!t || !(*t)()) return false;
  was_fired = true;
  return true;
}

}  // namespace cancel
