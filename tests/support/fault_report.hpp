#pragma once

// A test program that dies of a fault on a machine nobody can look at afterwards (CI) leaves only
// its output. So before it dies of a fault signal (an abort too: an exception nobody caught, a
// failed check of the C library), it prints every thread's stack to its standard error, read by
// gdb attached to it for the moment, and then dies of the same signal as before. Without gdb, or
// where it cannot attach, the program dies as it would have, saying so in one line.
//
// Only the process that installed it reports: a forked child of a test that crashes (on purpose
// or not) dies as it would have. Under the sanitizers, which report faults themselves, only an
// abort is reported.

namespace zembra::testkit::fault_report {

// Installs the report for this process. Called once while the program starts.
void install();

}  // namespace zembra::testkit::fault_report
