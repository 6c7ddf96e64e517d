// Reading the system clipboard through the desktop's clipboard program.
#pragma once

#include <stdexcept>
#include <string>

namespace clipboard {

// There is no usable clipboard: no clipboard program for this desktop, or it failed.
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The clipboard's text, read through wl-paste (Wayland), xclip or xsel (X11) or pbpaste (macOS),
// whichever suits the session and is installed (found by program_lookup, never in the project,
// and run with its trusted PATH). Runs the program with an argument vector (no shell), started as
// every program of this process is (platform/process/process: its standard descriptors only, default
// signal dispositions, ended with this process), and waits at most two seconds for it. An empty clipboard (which wl-paste and xclip
// report as a failure) gives an empty text. Throws Unavailable when none can be used.
std::string paste();

}  // namespace clipboard
