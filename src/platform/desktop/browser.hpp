// Opening an address in the system web browser: `open` on macOS, `xdg-open` elsewhere (found by
// program_lookup, never in the project, and run with its trusted PATH), started with an argument
// vector (never through a shell).
// Only https addresses, and plain http addresses of this machine's loopback (the local sign-in
// page), are opened; anything else is refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/rt.hpp"

namespace browser {

// True for "https://..." and for "http://localhost[:port][/...]" / "http://127.0.0.1[:port][/...]",
// with no whitespace or control characters anywhere.
bool is_openable_url(std::string_view url);

// The opener program for this platform ("open" or "xdg-open").
std::string_view opener_program();

// Opens `url`; true when a browser was launched (the opener exited with 0, or is still running
// after a short wait). False, without starting anything, for a URL that is_openable_url refuses,
// and when the opener cannot be started or fails. Cancellation passes through.
rt::awaitable<bool> open_url(std::string url);

// Replaces the real opener (tests play the browser themselves). An empty function restores the
// real one. The replacement is called only for URLs that is_openable_url accepts.
using Opener = std::function<rt::awaitable<bool>(std::string url)>;
void set_opener_for_tests(Opener opener);

}  // namespace browser
