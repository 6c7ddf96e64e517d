/*
 * Binds the shared command_block_cmd to the "testing" settings; the words in kTesting are all it
 * adds to the typed parameters.
 */
#include "command_handlers/test_toggle_cmd.hpp"

#include "command_handlers/setting_support.hpp"

namespace zembra::command_handlers {

namespace {

constexpr CommandBlockWords kTesting{"/testing", "testing", "Testing", "testing", "test command"};

}  // namespace

void test_toggle_cmd(Params testing_args) { command_block_cmd(kTesting, testing_args); }

}  // namespace zembra::command_handlers
