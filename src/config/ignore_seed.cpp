/*
 * Joins the project root and the ignore file name, and leaves creating the file to seed_file.
 */
#include "config/ignore_seed.hpp"

#include <string>

#include "config/ignore_defaults.hpp"
#include "config/settings_seed.hpp"
#include "foundation/env.hpp"
#include "foundation/state.hpp"

namespace zembra::config {

void ignore_seed() {
  const auto path = get_project_state().project_root / std::string(env::PROJECT_IGNORE_FILE);
  // The patterns already end in a line break, so the added one leaves an empty last line.
  seed_file(path, std::string(IGNORE_DEFAULTS) + "\n");
}

}  // namespace zembra::config
