/*
 * Hands the parameters to command_block_cmd together with the fixed words for building; no other
 * logic lives here.
 */
#include "command_handlers/build_toggle_cmd.hpp"

#include "command_handlers/setting_support.hpp"

namespace zembra::command_handlers {

namespace {

constexpr CommandBlockWords kBuilding{"/building", "building", "Building", "building", "build command"};

}  // namespace

void build_toggle_cmd(Params building_args) { command_block_cmd(kBuilding, building_args); }

}  // namespace zembra::command_handlers
