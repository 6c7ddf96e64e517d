// Client CPU per tool-loop iteration, early and late in a 1,000-iteration loop against the
// stand-in backend (a separate process, so its work is not counted). Each iteration sends the
// whole conversation; what must stay flat is the client's own work beside the unavoidable
// serialisation of the body (token counting in particular, cached per message).
//
//   model_loop_bench [iterations=1000]
//
// Needs zembra-standin beside this program (both are built into build/<type>/).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "ai/tool_catalog_seam.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "foundation/state.hpp"
#include "platform/allocator.hpp"
#include "platform/web/http.hpp"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Standin {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string base_url;
};

Standin start_standin(const std::filesystem::path& binary, const std::filesystem::path& script) {
  Standin s;
  int out[2], in[2];
  // Close-on-exec keeps the pipes' original ends out of the child; the copies made by dup2 stay
  // open there. Otherwise the child would hold the write end of its own standard input and never
  // see it end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::vector<std::string> args = {binary.string(), "--port", "0", "--exit-with-stdin", "--model-script", script.string()};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + binary.string());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  s.stdin_fd = in[1];
  std::string buffer;
  for (;;) {
    char chunk[4096];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("zembra-standin did not start");
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    bool ready = false;
    // Takes whole lines only; a partial one stays in the buffer until the next read completes it.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.rfind("export ", 0) == 0) {
        auto eq = line.find('=');
        // Drops the quotes around the value. In export A='b' the '=' is at 8 and the length is 12,
        // so the value is 1 character from 10, and the name 1 character from 7.
        std::string value = line.substr(eq + 2, line.size() - eq - 3);  // '...'
        setenv(line.substr(7, eq - 7).c_str(), value.c_str(), 1);
      } else if (line.rfind("# zembra-standin ready ", 0) == 0) {
        s.base_url = line.substr(23);
        ready = true;
      }
    }
    // Checked after all buffered lines are handled, so an export that arrived in the same read as
    // the ready line is still set.
    if (ready) break;
  }
  close(out[0]);
  return s;
}

// Posts `body` as JSON and returns the JSON answer. Both arguments are taken by value, so the
// coroutine owns them while it is suspended.
rt::awaitable<Json> control(std::string url, Json body) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = std::move(url);
  http::set_json_body(request, body);
  auto response = co_await http::fetch(std::move(request));
  co_return response.json();
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the program itself does at start
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  const auto script = std::filesystem::temp_directory_path() / ("model_loop_bench_" + std::to_string(getpid()) + ".json");
  {
    // Every turn calls the note tool with new arguments, so the repeat gate lets it run.
    std::ofstream(script) << R"([{"relay": "openai_relay", "times": -1,
      "tool_calls": [{"name": "bench_note", "arguments": {"name": "note number {n} of the benchmark"}}],
      "usage": {"input_tokens": 1000, "output_tokens": 50, "cost": 0.001}}])";
  }
  Standin standin = start_standin(dir / "zembra-standin", script);

  using namespace zembra;
  init_state(std::make_unique<SessionStore>());
  Json tokens = rt::run_until_complete(control(standin.base_url + "/_standin/tokens", Json{{"uid", "bench"}}));
  get_state().auth.firebase_id_token = tokens["id_token"].get<std::string>();
  get_state().auth.firebase_refresh_token = tokens["refresh_token"].get<std::string>();
  get_state().auth.user_id = "bench";

  std::vector<double> stamps;
  // Room for every stamp up front, so the vector does not grow within the measured intervals. The
  // tool below holds a reference to it, so it must outlive the model call.
  stamps.reserve(static_cast<std::size_t>(iterations) + 1);
  ai::tools::register_tool(ai::tools::ToolFunction{
      "bench_note",
      [&stamps](const ai::ToolCallContext&, const Json& args) {
        // One stamp at the start of each tool call. The gap between two is a whole iteration: the
        // rest of this call, the next request with the conversation so far, and the reading of its
        // answer.
        stamps.push_back(process_cpu_seconds());
        // A tool result of a typical size: a few hundred characters.
        return ai::tools::ToolResult{std::string(300, 'x') + args.value("name", std::string()), {}};
      },
      {}});
  Json parameters = Json::parse(R"({"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]})");
  ai::tool_catalog_seam::add_test_schema(
      Json{{"name", "bench_note"}, {"description", "Returns a note."}, {"parameters", parameters}});

  ai::ModelParams params;
  params.response_format = &Selections;
  params.tools = std::vector<std::string>{"bench_note"};
  ai::ModelCallOptions options;
  // The limit follows the argument, so a long run is not cut short by a smaller default.
  options.max_tool_calls = iterations;
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  Json result = rt::run_until_complete(ai::model_call({LlmModel::GPT_6_LUNA_LOW}, "Run the benchmark loop.", params,
                                                      std::nullopt, false, false, MCPAccessPolicy::READ_ONLY, options));
  const double cpu_total = process_cpu_seconds() - cpu_start;
  const double wall_total =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  close(standin.stdin_fd);
  kill(standin.pid, SIGTERM);
  waitpid(standin.pid, nullptr, 0);
  std::filesystem::remove(script);

  // Mean CPU per iteration between stamps `from` and `to`. It reads stamps[to], so `to` must be
  // below the number of stamps, and above `from`.
  auto mean_ms = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += stamps[i + 1] - stamps[i];
    return 1000.0 * sum / static_cast<double>(to - from);
  };
  const std::size_t n = stamps.size();
  // Keeps both windows in range and apart: with 120 stamps the early one ends at 60 and the late
  // one starts at 69.
  if (n < 120) {
    std::printf("too few iterations (%zu)\n", n);
    return 1;
  }
  // The first ten iterations are left out, so one-off work at the start does not raise the early
  // figure.
  const double early = mean_ms(10, 60);
  // The last 50 intervals: for 1,000 stamps, from 949 to 999, the last index.
  const double late = mean_ms(n - 51, n - 1);
  std::printf("iterations: %zu, result size: %zu\n", n, result.size());
  std::printf("client CPU per iteration: early (10-60) %.3f ms, late (%zu-%zu) %.3f ms, ratio %.2f\n", early, n - 51,
              n - 1, late, late / early);
  std::printf("total: client CPU %.2f s, wall %.2f s\n", cpu_total, wall_total);

  // What the per-message cache saves late in the loop: recounting a conversation of the same
  // shape (a function call and its output per iteration) versus counting only the new items.
  Json input = Json::array({Json{{"role", "user"}, {"content", "Run the benchmark loop."}}});
  // Two items per iteration after the opening message: 1,000 iterations give 2,001 items.
  for (std::size_t i = 0; i < n; ++i) {
    input.push_back(Json{{"type", "function_call"}, {"call_id", "call_" + std::to_string(i)}, {"name", "bench_note"},
                         {"arguments", "{\"name\":\"note number " + std::to_string(i) + " of the benchmark\"}"}});
    input.push_back(Json{{"type", "function_call_output"}, {"call_id", "call_" + std::to_string(i)},
                         {"output", std::string(300, 'x') + "note number " + std::to_string(i)}});
  }
  ai::InputTokenCache cache;
  // Fills the cache before the clock is read. The message added next is then the only item it has
  // not seen, as when a loop goes on by one step.
  cache.count(input, "gpt-6-luna");
  input.push_back(Json{{"role", "user"}, {"content", "one more"}});
  double t0 = process_cpu_seconds();
  const auto full = ai::count_input_tokens(input, "gpt-6-luna");
  double t1 = process_cpu_seconds();
  const auto cached = cache.count(input, "gpt-6-luna");
  double t2 = process_cpu_seconds();
  // The two counts must agree; the mark at the end of the line shows when the cache gives another
  // total than the full recount.
  std::printf("token count of the late conversation (%zu items, %lld tokens): full recount %.3f ms, cached %.3f ms%s\n",
              input.size(), static_cast<long long>(full), 1000 * (t1 - t0), 1000 * (t2 - t1),
              full == cached ? "" : " (MISMATCH)");
  return 0;
}
