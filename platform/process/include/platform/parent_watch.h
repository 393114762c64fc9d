#pragma once
// Whether the process that launched this one is still its parent. The
// parent comes from the kernel (getppid): no tool is started, so the check
// is cheap enough for every wait step.
//
// When a parent ends, the kernel hands its children to a reaper: the nearest
// ancestor that declared itself a child subreaper (a desktop user's service
// manager does), else process 1. So the launcher is gone as soon as the
// parent is any other process than the launch parent, 1 or not.

#include <cstdint>

namespace proc {

/// The parent process id of this process.
std::uint32_t current_parent();

class ParentWatch {
 public:
  /// Takes the current parent as the launch parent.
  ParentWatch() : launch_(current_parent()) {}
  explicit ParentWatch(std::uint32_t launch_parent) : launch_(launch_parent) {}

  std::uint32_t launch_parent() const { return launch_; }

  /// True once the parent differs from the launch parent. Never true when
  /// the launch parent is 1 (started by the system, not by an app).
  bool launcher_gone() const { return launch_ != 1 && current_parent() != launch_; }

 private:
  std::uint32_t launch_;
};

}  // namespace proc
