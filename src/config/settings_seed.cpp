#include "config/settings_seed.hpp"

#include <string>

#include "config/settings_defaults.hpp"
#include "foundation/env.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"

#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::config {

void seed_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  // Anything at the path counts as existing, a dangling symlink included: never written through.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) return;
  try {
    // O_CREAT|O_EXCL|O_NOFOLLOW: a file that appeared meanwhile is left alone as well.
    if (!pytext::create_seed_file(path, content)) return;
    cout("\nCreated " + path.string(), "green");
  } catch (const std::exception& e) {
    logger::root()->warn("Failed to create {}: {}", path.string(), e.what());
    try {
      cout("\nFailed to create " + path.string() + ".", "yellow");
    } catch (const std::exception& e2) {
      logger::root()->warn("Failed to report the failed create of {}: {}", path.string(), e2.what());
    }
  }
}

void settings_seed() {
  const auto path = get_project_state().project_root / std::string(env::PROJECT_RC_FILE);
  seed_file(path, pyjson::dumps_indent2(DEFAULT_PROJECT_CONFIG()));
}

}  // namespace zembra::config
