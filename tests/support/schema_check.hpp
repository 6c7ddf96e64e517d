#pragma once

// Checks a document against a JSON Schema with an independent implementation (Python's jsonschema
// package), so a schema we generate is judged by someone else's reading of the standard. One
// python3 process per test program answers every question over a pipe, one JSON line each way.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace zembra::testkit {

namespace schema_check_detail {

// Replies "1" (valid), "0" (invalid) or "E <reason>" (the schema itself is broken).
inline constexpr const char* kOracleScript = R"PY(
import json, sys
try:
    import jsonschema
except ImportError:
    print("E python3-jsonschema is not installed", flush=True)
    sys.exit(0)
print("ready", flush=True)
for line in sys.stdin:
    try:
        req = json.loads(line)
        schema = req["schema"]
        cls = jsonschema.validators.validator_for(schema, default=jsonschema.Draft202012Validator)
        cls.check_schema(schema)
        ok = cls(schema).is_valid(req["instance"])
        print("1" if ok else "0", flush=True)
    except Exception as e:
        print("E " + " ".join(str(e).split())[:500], flush=True)
)PY";

class Oracle {
 public:
  static Oracle& get() {
    static Oracle oracle;
    return oracle;
  }

  // The reply line, or "E <reason>" when the oracle cannot be asked.
  std::string ask(const std::string& request) {
    if (!ready_) return "E " + start_error_;
    std::string line = request + "\n";
    if (std::fwrite(line.data(), 1, line.size(), to_) != line.size() || std::fflush(to_) != 0) {
      ready_ = false;
      start_error_ = "the python3 oracle stopped";
      return "E " + start_error_;
    }
    return read_line();
  }

  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

 private:
  Oracle() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      start_error_ = "pipe failed";
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      start_error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"python3", "-c", kOracleScript, nullptr};
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      start_error_ = "python3 could not be started";
      return;
    }
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    // A dead oracle must fail the check, not kill the test program with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::string hello = read_line();
    if (hello == "ready") {
      ready_ = true;
    } else {
      start_error_ = hello.rfind("E ", 0) == 0 ? hello.substr(2) : "python3 did not answer";
    }
  }

  ~Oracle() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string read_line() {
    std::string line;
    if (!from_) return "E no oracle";
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) return "E the python3 oracle stopped";
    return line;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ready_ = false;
  std::string start_error_;
};

}  // namespace schema_check_detail

// True when the instance is valid under the schema. A schema the oracle finds broken, or an oracle
// that cannot run, fails the calling test (and answers false).
inline bool jsonschema_accepts(const nlohmann::ordered_json& schema_doc, const nlohmann::ordered_json& instance) {
  nlohmann::ordered_json request = {{"schema", schema_doc}, {"instance", instance}};
  std::string reply = schema_check_detail::Oracle::get().ask(request.dump());
  if (reply == "1") return true;
  if (reply == "0") return false;
  ADD_FAILURE() << "JSON Schema oracle: " << (reply.rfind("E ", 0) == 0 ? reply.substr(2) : reply);
  return false;
}

}  // namespace zembra::testkit
