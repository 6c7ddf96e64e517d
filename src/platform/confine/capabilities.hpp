// Giving up every Linux capability for good on the calling thread, as a sandbox does before it
// runs anything: the bounding set (so no program run later gains one back, a set-user-ID root
// program included), the ambient, inheritable, permitted and effective sets. Capabilities are a
// per-thread property: a short-lived thread that drops them and then starts a child confines that
// child and nothing else.
#pragma once

namespace capabilities {

// False, with errno set, when one of the sets could not be emptied.
bool drop_all_on_calling_thread();

}  // namespace capabilities
