#pragma once

// The launcher of a child that must end with this program (platform/process/group_end): the child leads its
// own group, enrols that group in the table the end watch reads, and writes the record it is given
// (OwnRecord), all before its exec, so that nothing it runs can outlive the program or go
// unrecorded. It runs as a clone of this program's memory stopped at its exec (CLONE_VFORK), on a
// stack of its own, with system calls made directly: no C library, no allocation. Where this
// architecture has no direct system calls, it is not available and the ordinary start enrols the
// child just after it starts.

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "platform/process/process.hpp"

namespace proc::launch {

// One descriptor the child gets: `from` duplicated to `to`.
struct Dup {
  int from;
  int to;
};

// What posix_spawn would do in the child, as plain data.
struct Plan {
  const Dup* dups = nullptr;
  std::size_t dup_count = 0;
  const char* chdir_to = nullptr;
  int close_from = 3;  // every descriptor from here up is closed
  bool new_session = false;
  bool new_group = false;
  // Killed (SIGKILL) once the thread that starts it ends, from its first act (Options::die_with_starter).
  bool die_with_starter = false;
  unsigned long long defaults = 0;  // bit n-1: signal n starts at its default
  // Run first, in the namespaces its flags add (Options::prelude); none when its `run` is null.
  Options::Prelude prelude;
};

bool available();

// Starts `program` as the plan says, leading a group that ends with the program, enrolled and its
// record written before it runs anything, after the plan's prelude. Returns 0 with `pid` and the
// table's slot in `end_slot`, or an errno value.
int launch_group(const char* program, const Plan& plan, char* const* argv, char* const* envp,
                 const std::optional<OwnRecord>& record, pid_t& pid, int& end_slot);

// The same, for a child that ends on its own terms: not enrolled, no group of its own unless the
// plan asks, no record. Every child this program starts goes this way once the descriptor limit
// is raised (raise_descriptor_limit), so that each gets back the limit the program was started with.
int launch_plain(const char* program, const Plan& plan, char* const* argv, char* const* envp, pid_t& pid);

// Raises this program's soft limit of open descriptors to its hard limit, at its start, before any
// thread: a sandboxed command's start holds hundreds at once (each entry of a folder shown afresh,
// and its copy as it is handed on) beside the program's own. Each child started afterwards is given
// back the limit the program was started with before its exec. Not raised where children cannot
// be started this way (no direct system calls here): then nothing changes.
void raise_descriptor_limit();
// Whether it was raised.
bool limit_raised();

// Test seam (proc::kill_starter_at_for_tests): where the next launched child with a record kills
// this program.
void kill_starter_at(StartPoint point);
// Test seam (proc::cue_start_at_for_tests).
void cue_start_at(StartPoint point, int fd);

}  // namespace proc::launch
