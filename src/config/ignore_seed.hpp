#pragma once

namespace zembra::config {

// Writes IGNORE_DEFAULTS plus a final line break as <project root>/.zembraignore when nothing
// exists at that path, and prints the green "\nCreated <path>". A failed create is logged and
// shown in yellow.
void ignore_seed();

}  // namespace zembra::config
