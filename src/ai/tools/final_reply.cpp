/*
 * Logs the reply's named arguments on one line and returns them as indented JSON text, which
 * becomes the tool's result.
 */
#include "ai/tools/final_reply.hpp"

#include <stdexcept>

#include "foundation/logger.hpp"

namespace zembra::ai::tools {

std::string final_reply(const nlohmann::ordered_json& arguments) {
  if (!arguments.is_object()) throw std::invalid_argument("final_reply() takes only named arguments");
  logger::root()->info("[TOOL] final_reply({})", arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return arguments.dump(2, ' ', true);
}

ToolResult final_reply_tool(const ToolCallContext&, const nlohmann::ordered_json& args) {
  return ToolResult{final_reply(args), {}};
}

}  // namespace zembra::ai::tools
