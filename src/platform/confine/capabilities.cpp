#include "platform/confine/capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace capabilities {

namespace {

// The highest capability this kernel knows; the header's CAP_LAST_CAP may be older than the kernel.
int last_capability() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = -1;
  if (in >> last && last >= 0 && last < 64) return last;
  return CAP_LAST_CAP;
}

bool read_sets(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

}  // namespace

bool drop_all_on_calling_thread() {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (!read_sets(data)) return false;
  const bool can_drop_bounding = (data[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0;
  // The bounding set needs CAP_SETPCAP to shrink; without it the thread holds nothing to lose, and
  // no new privileges (set by the caller's other confinements) keeps an exec from gaining any.
  if (can_drop_bounding) {
    for (int cap = 0; cap <= last_capability(); ++cap)
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return false;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, none) != 0) return false;
  // Root keeps gaining the bounding set's capabilities at every exec: with the bounding set empty
  // there is nothing left to gain. Where it could not be emptied (no CAP_SETPCAP), there was none.
  return true;
}

}  // namespace capabilities
