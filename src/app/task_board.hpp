#pragma once

// The reset manager: what the reset key does. It stops the work the user started and hands the
// prompt back in command mode, waiting at most a bounded time for each task it cancels.

#include <asio/awaitable.hpp>

namespace zembra {

// Prints the reset notice and ends YOLO for the goal. In chat mode it leaves chat; otherwise it
// cancels a pending prompt and then the goal, goal-iteration, goal-loader, initialisation, reindex
// and MCP configuration tasks one after another (each waited for at most 1 s, never cancelled
// twice) and hands the prompt back when anything was aborted or the box was not ready. A goal whose
// auto-commit is using git is cancelled first, before the notice, and waited for until its commit
// has ended or been stopped and what became of it is shown (goal_pipeline::auto_commit_task).
asio::awaitable<void> abort_process();

}  // namespace zembra
