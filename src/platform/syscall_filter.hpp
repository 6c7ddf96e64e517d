// A system-call filter for a confined child (seccomp, through libseccomp). It refuses creating
// unix-domain sockets (the pathname sockets of other programs are then out of reach: a terminal
// multiplexer's server, the session bus, a container daemon), while a connected pair made with
// socketpair() stays allowed, and it refuses io_uring, which could create one past the filter.
// Like Landlock, the filter binds the calling thread and every process it starts afterwards.
#pragma once

namespace syscall_filter {

// Installs the filter on the calling thread (no new privileges first). False, with errno set,
// when the kernel refuses it.
bool refuse_unix_sockets();

}  // namespace syscall_filter
