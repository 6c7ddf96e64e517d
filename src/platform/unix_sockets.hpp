// The pathname unix sockets bound in this network namespace, as the kernel lists them in
// /proc/net/unix: where other programs (a multiplexer's server, a container daemon, an editor)
// listen for commands.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace unix_sockets {

// The absolute paths named in a /proc/net/unix listing (abstract and unnamed sockets have none),
// each once, in the order listed.
std::vector<std::filesystem::path> paths_in_listing(std::string_view listing);

// The same for the running kernel's listing; empty when it cannot be read.
std::vector<std::filesystem::path> bound_paths();

}  // namespace unix_sockets
