#pragma once

// Diagnostic logging: one named spdlog logger per module, all writing to the same sinks.
//
// Until setup_logging() runs, loggers have no file sink: nothing is written anywhere (and never to
// the terminal, which the full-screen application owns). The log folder is, in order: the folder
// given to use_log_folder() as a descriptor, the folder given to set_log_dir(), $ZEMBRA_LOG_DIR,
// $XDG_STATE_HOME/zembra, ~/.local/state/zembra (a relative folder in the environment is ignored); a folder given by its path is opened once, at the
// first setup, and from then on used only through that descriptor. The files in it are written
// only where they are regular files of the user's with one name (never through a link, a FIFO or a
// folder put in their place), never truncated; the rotation moves only the file the logger holds.
// Warnings and errors reach the file at once; other lines within half a second (one flusher
// thread, woken by the first line after a flush, never while nothing is logged).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "foundation/env.hpp"

namespace zembra::logger {

// The module's logger ("root" names the root logger). Created on first use; the same object after.
std::shared_ptr<spdlog::logger> get(std::string_view name);
std::shared_ptr<spdlog::logger> root();

// The main log file is capped at this size; the older lines move to one rotated file beside it.
inline constexpr std::size_t MAX_LOG_FILE_BYTES = std::size_t{20} << 20;

// Opens LOG_FILE in the log folder and sets every logger's level. Calling again re-applies the
// level (and reopens the file if the folder changed). Failure to open the file leaves logging off.
void setup_logging(spdlog::level::level_enum level = env::LOGGING_LEVEL);

// Starts the extra log of model tool calls (TOOL_CALL_LOG_FILE in the log folder, readable by the
// user only: it may hold file contents and command output). Calling it again reopens the file.
void setup_tool_call_logging();
// Stops writing the tool-call log; nothing happens when it is not running.
void stop_tool_call_logging();
bool tool_call_logging_enabled();
// The tool-call logger; writes nowhere until setup_tool_call_logging().
std::shared_ptr<spdlog::logger> tool_calls();

// The log folder as an open descriptor, judged by the caller (dup'ed here: the caller keeps its
// own); `shown` is its name for messages, never opened. -1: no log file at all. Takes effect at the
// next setup_logging() / setup_tool_call_logging(), and wins over every folder named by a path.
void use_log_folder(int dirfd, std::filesystem::path shown);

// Names the log folder by path, forgetting a descriptor given before; an empty path: back to the
// environment's choice.
void set_log_dir(std::filesystem::path dir);
// Empty when no home folder is known, or when use_log_folder() was given none: then there is no
// log file at all.
std::filesystem::path log_dir();

// Where a log file stops being written (a write failed: a full disk, any write error), why is kept
// for take_log_stops() and `wake` is called, once per file, from whichever thread logged; it must
// not log. Replaces the one given before; an empty one: nobody is woken.
void when_a_log_stops(std::function<void()> wake);
// Why log files stopped since the last call, each given once.
std::vector<std::string> take_log_stops();

// Extra sinks (tests capture log lines this way). They receive every logger's records that pass
// the current level.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Test support: drops the file sinks and the folder held, and returns to the state before
// setup_logging() (use_log_folder(), set_log_dir() and when_a_log_stops() forgotten).
void reset_for_tests();

}  // namespace zembra::logger
