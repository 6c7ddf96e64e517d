#pragma once

// The subtask plan stage: a model splits the accepted proposal of a large goal into ordered
// subtasks, each with its own instructions, paths and developer hours. Reads the workflow's
// current issue and writes nothing.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::subtask_plan {

using Json = nlohmann::ordered_json;

// The list of subtask maps (task_id, short_desc, instructions, dev_time, modify_files,
// context_files, file_removes) in the model's order. Throws when the model call gives no reply.
rt::awaitable<Json> subtask_plan();

namespace detail {
rt::awaitable<std::string> build_prompt();
}  // namespace detail

}  // namespace zembra::subtask_plan
