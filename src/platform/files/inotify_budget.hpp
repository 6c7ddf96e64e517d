// The share of the user's inotify watches this program takes, for all of its watches together (the
// project's folders followed for nested repositories, the goal's files and their folders, the
// folders hidden whole walked for links): a
// quarter of max_user_watches. The kernel counts watches per user, across every program: the rest
// is left to the user's other programs (editors, build watchers). Safe on any thread.
#pragma once

#include <cstddef>

namespace platform::inotify_budget {

// How many watches the share holds.
std::size_t share();

// Watches taken from the share by one owner (one inotify instance), given back as it goes.
class Held {
 public:
  Held() = default;
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Takes one watch from the share before it is added; false where the share is used up.
  bool take();
  // Gives back one taken (a watch removed, or one that was not added after all).
  void give();

 private:
  std::size_t count_ = 0;
};

}  // namespace platform::inotify_budget
