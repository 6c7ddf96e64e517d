#pragma once

// A session whose project is the fixture's folder, with a goal under way, in which the model's
// tools are called through the gate as a goal calls them.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "ai/tool_dispatch.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::testkit {

class ToolCallFixture : public LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    ctx.project_root = root();
    get_workflow_state().issue = nlohmann::ordered_json{{"goal", "test"}};
  }

  // One tool call through the gate, as a fresh model attempt (so repeats never interfere).
  std::string call(std::string_view tool, const nlohmann::ordered_json& args) {
    const ai::tools::ToolFunction* fn = ai::tools::find_tool(tool);
    EXPECT_NE(fn, nullptr) << tool;
    ai::start_tool_call_session(ctx);
    return rt::run_until_complete(ai::tool_dispatch(ctx, *fn, args));
  }

  ai::ToolCallContext ctx;
};

}  // namespace zembra::testkit
