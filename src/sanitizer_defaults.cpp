// Compiled into every program of the sanitizer build (the program, its tools, the test programs).
//
// libmagic keeps memory it allocated while loading its database (reached through
// platform/files/file_type) until the process ends; LeakSanitizer reports it as lost at exit. That memory
// is the library's, not ours: only frames inside libmagic are excused, every leak of our own code is
// still reported.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libmagic.so\n";
}
