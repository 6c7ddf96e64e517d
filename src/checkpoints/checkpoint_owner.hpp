#pragma once

// Ownership of checkpoints between running instances.
//
// Several instances may work in one project. Each holds an exclusive advisory lock on its own
// lock file <store>/<token>.lock for as long as it runs, and writes its token into the file
// "owner" of every checkpoint it makes (temporary folders carry it in their name). A checkpoint
// whose owner's lock can be taken belongs to no live process: it was left by an instance that
// ended without closing its goal (killed, crashed). A goal that ends marks its checkpoints
// "closed"; those are only clutter once their owner is gone (checkpoint_sweep.hpp clears them).

#include <filesystem>
#include <string>
#include <string_view>

namespace zembra {

inline constexpr std::string_view CHECKPOINT_OWNER_FILE = "owner";
inline constexpr std::string_view CHECKPOINT_CLOSED_FILE = "closed";

// This process's token: "<pid>-<random hex>".
const std::string& checkpoint_owner_token();

// Takes this process's lock in the project's store (made when missing); idempotent per root.
// Raises when the store or the lock file cannot be used.
void hold_instance_lock(const std::filesystem::path& project_root);

// Whether a live process holds the lock of `token` in `store` (this process included).
bool checkpoint_owner_alive(const std::filesystem::path& store, std::string_view token);

}  // namespace zembra
