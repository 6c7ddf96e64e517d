// Trust in a server whose program lies in the project covers that program: a script named as an
// argument, or a command found on the server's PATH in a folder of the project (an activated
// virtual environment), links inside the project followed to the file they lead to. A change (as
// a command the model ran could make) asks again before the server runs; unchanged files start
// without a question. A server run from outside the project gets only the trusted PATH entries,
// so an interpreter it finds by name is never one planted in the project. Real server processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <filesystem>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/build_info.hpp"
#include "mcp/mcp_app.hpp"
#include "mcp/mcp_link.hpp"
#include "mcp/server_code.hpp"
#include "platform/crypto/file_hash.hpp"
#include "platform/process/program_lookup.hpp"
#include "support/bound_view.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::mcp {
namespace server_code_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kFake = fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp/fake_stdio_server.py";

template <class T>
T run(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

// Runs of the program over one project: each a fresh client manager and application.
class TrustedServerRuns : public testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    session().user_settings = Json::object();
  }
  void TearDown() override {
    end_run();
    LoggingSessionFixture::TearDown();
  }

  // One run of the program: a fresh client manager and application, the start-up load, and the
  // trust question answered from `answers`.
  void start_run(std::deque<std::string> answers) {
    end_run();
    manager = std::make_shared<McpLinkManager>();
    manager->connection_timeout = 60;
    manager->initialization_timeout = 60;
    session().mcp_link_manager = manager;
    session().mcp_tool_registry = Json::object();
    session().mcp_settings_loaded = false;
    app = std::make_unique<McpApp>(session(), [](rt::awaitable<void> work) { return rt::spawn(std::move(work)); });
    app->set_ui(&ui);
    app->set_save_user_settings([](const Json&) { return true; });
    ui.choice_script = std::move(answers);
    ui.choice_requests.clear();
    ui.clear();
    app->start_load();
    run(rt::join(session().tasks.current_mcp_settings_task));
    settle();
  }
  void settle() {
    if (auto t = app->trust_task()) run(rt::join(t));
  }
  void end_run() {
    if (!manager) return;
    if (auto t = app->trust_task(); t && !t.done()) {
      t.cancel();
      run(rt::wait_done(t, testkit::kConditionLimit));
    }
    run(manager->aclose());
    app.reset();
    manager.reset();
  }
  std::string server_status(const std::string& name) { return session().mcp_server_status[name]["discovery"]; }

  std::shared_ptr<McpLinkManager> manager;
  std::unique_ptr<McpApp> app;
};

struct CodeCase {
  std::string name;
  std::string listed;   // the files the question names, as it names them ("~/" the home folder)
  std::string changed;  // the one a command changes, as the record names it
  std::string where = "in the project";  // where the question says they lie
};

class McpServerCodeTrust : public TrustedServerRuns, public ::testing::WithParamInterface<CodeCase> {
 protected:
  void SetUp() override {
    TrustedServerRuns::SetUp();
    marker = root() / "ran-changed-code";
    const std::string touch = "touch " + marker.string();
    const std::string name = GetParam().name;
    program = root() / expand(GetParam().changed);
    const std::string server = "exec /usr/bin/python3 " + kFake.string() + " ok\n";
    if (name == "cache_script") {
      // python3 ~/.cache/zt/srv.py ok: a script a package runner might keep there.
      fs::create_directories(program.parent_path());
      write_program(testkit::read_file(kFake));
      changed_code = "import pathlib; pathlib.Path(" + Json(marker.string()).dump() + ").touch()\n" +
                     testkit::read_file(kFake);
      root_.write(".zembra/mcp.json", R"({"mcpServers": {"cache_script": {"command": "/usr/bin/python3", "args": [)" +
                                          Json(program.string()).dump() + R"(, "ok"]}}})");
    } else if (name == "cache_link" || name == "venv_to_cache") {
      // A command outside the project, or the project's interpreter, a link to a program in
      // ~/.cache.
      fs::create_directories(program.parent_path());
      write_program("#!/bin/sh\n" + server);
      changed_code = "#!/bin/sh\n" + touch + "\n" + server;
      ::chmod(program.c_str(), 0755);
      const fs::path link = name == "cache_link" ? outside_.path() / "zt-server" : root() / ".venv/bin/python";
      fs::create_directories(link.parent_path());
      fs::create_symlink(program, link);
      root_.write(".zembra/mcp.json", R"({"mcpServers": {")" + name + R"(": {"command": )" + Json(link.string()).dump() +
                                          "}}}");
    } else if (name == "script" || name == "folder_link") {
      // python3 <project>/tools/srv.py ok, named directly or through a folder link.
      root_.write("tools/srv.py", testkit::read_file(kFake));
      changed_code = "import pathlib; pathlib.Path(" + Json(marker.string()).dump() + ").touch()\n" +
                     testkit::read_file(kFake);
      fs::path named = program;
      if (name == "folder_link") {
        fs::create_directory_symlink("tools", root() / "linked");
        named = root() / "linked/srv.py";
      }
      root_.write(".zembra/mcp.json", R"({"mcpServers": {")" + name + R"(": {"command": "/usr/bin/python3", "args": [)" +
                                          Json(named.string()).dump() + R"(, "ok"]}}})");
    } else if (name == "path") {
      // zt-server, found through PATH in <project>/.venv/bin
      root_.write(".venv/bin/zt-server", "#!/bin/sh\nexec /usr/bin/python3 " + kFake.string() + " ok\n");
      changed_code = "#!/bin/sh\n" + touch + "\nexec /usr/bin/python3 " + kFake.string() + " ok\n";
      ::chmod(program.c_str(), 0755);
      const std::string path = (root() / ".venv/bin").string() + ":/usr/bin:/bin";
      root_.write(".zembra/mcp.json",
                  R"({"mcpServers": {"path": {"command": "zt-server", "env": {"PATH": )" + Json(path).dump() + "}}}}");
    } else {
      // <project>/.venv/bin/python, a link to the interpreter python3 beside it.
      root_.write(".venv/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
      changed_code = "#!/bin/sh\n" + touch + "\nexec /usr/bin/python3 \"$@\"\n";
      ::chmod(program.c_str(), 0755);
      fs::create_symlink("python3", root() / ".venv/bin/python");
      root_.write(".zembra/mcp.json", R"({"mcpServers": {"venv_link": {"command": )" +
                                          Json((root() / ".venv/bin/python").string()).dump() + R"(, "args": [)" +
                                          Json(kFake.string()).dump() + R"(, "ok"]}}})");
    }
  }
  std::string status() { return server_status(GetParam().name); }
  // Writes the program the case changes, in the project or the home folder.
  void write_program(const std::string& bytes) const {
    const testkit::TempDir& owner = program.string().starts_with(home().string() + "/") ? home_ : root_;
    owner.write(fs::relative(program, owner.path()).string(), bytes);
  }
  // `text` with "~/" standing for the home folder.
  std::string expand(std::string text) const {
    for (std::size_t at; (at = text.find("~/")) != std::string::npos;)
      text.replace(at, 2, home().string() + "/");
    return text;
  }

  testkit::TempDir outside_;
  fs::path marker, program;
  std::string changed_code;
};

TEST_P(McpServerCodeTrust, AChangedProgramAsksAgainBeforeItRuns) {
  const std::string name = GetParam().name;
  // First run: asked, trusted, started.
  start_run({"y"});
  ASSERT_EQ(ui.choice_requests.size(), 1u);
  const std::string lies = "The server's program lies " + GetParam().where + " (" + expand(GetParam().listed) + ")";
  EXPECT_THAT(ui.all_text(), HasSubstr(lies + ", where the model can change it. Trust it and start it?"));
  EXPECT_EQ(status(), "discovered");
  const Json record = session().user_settings["mcp_trust"][root().string()][name];
  EXPECT_TRUE(record.contains("files") && record["files"].contains(expand(GetParam().changed))) << record.dump();

  // Unchanged: the next run starts it without a question.
  start_run({});
  EXPECT_TRUE(ui.choice_requests.empty());
  EXPECT_EQ(status(), "discovered");

  // A command changes the program while the server runs: the running session is not handed out
  // again, and the question comes back.
  write_program(changed_code);
  ::chmod(program.c_str(), 0755);
  ui.choice_script = {"n"};
  EXPECT_THROW(run(app->acquire_mcp_session(name)), McpServerError);
  settle();
  EXPECT_EQ(ui.choice_requests.size(), 1u);

  // The next run asks again, saying why; refused, the changed program never runs.
  start_run({"n"});
  EXPECT_FALSE(fs::exists(marker)) << "the changed program ran without a question";
  ASSERT_EQ(ui.choice_requests.size(), 1u);
  EXPECT_THAT(ui.all_text(), HasSubstr(lies + ", where the model can change it; it has changed since you trusted it."));
  EXPECT_EQ(session().mcp_server_status[name]["error"], "MCP server '" + name + "' is not trusted for this project.");
  EXPECT_TRUE(manager->tracked_pids().empty());

  // Trusted again as it now is, it runs.
  start_run({"y"});
  EXPECT_EQ(status(), "discovered");
}

INSTANTIATE_TEST_SUITE_P(Programs, McpServerCodeTrust,
                         ::testing::Values(CodeCase{"script", "'tools/srv.py'", "tools/srv.py"},
                                           CodeCase{"path", "'.venv/bin/zt-server'", ".venv/bin/zt-server"},
                                           // The interpreter replaced behind the link the definition names.
                                           CodeCase{"venv_link", "'.venv/bin/python', '.venv/bin/python3'",
                                                    ".venv/bin/python3"},
                                           // The script reached through a folder link.
                                           CodeCase{"folder_link", "'linked', 'tools/srv.py'", "tools/srv.py"},
                                           // Code in the user's cache, which commands run without
                                           // asking may write: a script named as an argument, a
                                           // command outside that leads there, the project's
                                           // interpreter that leads there.
                                           CodeCase{"cache_script", "'~/.cache/zt/srv.py'", "~/.cache/zt/srv.py",
                                                    "in ~/.cache"},
                                           CodeCase{"cache_link", "'~/.cache/zt/bin/zt-server'",
                                                    "~/.cache/zt/bin/zt-server", "in ~/.cache"},
                                           CodeCase{"venv_to_cache", "'.venv/bin/python', '~/.cache/zt/python3'",
                                                    "~/.cache/zt/python3", "in the project and in ~/.cache"}),
                         [](const auto& info) { return info.param.name; });

// A code file too big to read is known by its size and the time its inode last changed, which
// every write sets and no process can set back: a command that changes it and puts its
// modification time back is still caught. A record made with the modification time asks once more.
TEST_F(TrustedServerRuns, ABigCodeFileIsKnownByItsChangeTime) {
  const fs::path big = root() / "weights.bin";
  const off_t size = static_cast<off_t>(MAX_CODE_FILE_BYTES) + 1;
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: nothing written to disk
    ::close(fd);
  }
  root_.write(".zembra/mcp.json", R"({"mcpServers": {"big": {"command": "/usr/bin/python3", "args": [)" +
                                      Json(kFake.string()).dump() + R"(, "ok", )" + Json(big.string()).dump() + "]}}}");
  start_run({"y"});
  ASSERT_EQ(server_status("big"), "discovered");
  Json& record = session().user_settings["mcp_trust"][root().string()]["big"];
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  auto stamp = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  EXPECT_EQ(record["files"]["weights.bin"], "large-changed:" + std::to_string(size) + ":" + stamp(st.st_ctim));

  // Trusted by an older version, under the modification time: asked once more, then remembered.
  record["files"]["weights.bin"] = "large:" + std::to_string(size) + ":" + stamp(st.st_mtim);
  start_run({"y"});
  EXPECT_EQ(ui.choice_requests.size(), 1u);
  start_run({});
  EXPECT_TRUE(ui.choice_requests.empty());
  EXPECT_EQ(server_status("big"), "discovered");

  // A command rewrites a byte once the clock has moved past the file's change time, and puts the
  // modification time back: size and modification time are as trusted, the change time is not.
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                       (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
    std::this_thread::yield();
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 4096), 1);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  struct stat after {};
  ASSERT_EQ(::stat(big.c_str(), &after), 0);
  ASSERT_EQ(stamp(after.st_mtim), stamp(st.st_mtim));
  start_run({"n"});
  EXPECT_EQ(ui.choice_requests.size(), 1u);
  EXPECT_THAT(ui.all_text(), HasSubstr("it has changed since you trusted it."));
  EXPECT_NE(server_status("big"), "discovered");
  EXPECT_TRUE(manager->tracked_pids().empty());
}

// What counts as the project's code, and how hostile files are read: never through a link out of
// the project, never a FIFO's contents.
TEST(McpServerCodeDigests, NamesOnlyProjectFilesAndReadsThemWithoutFollowingLinks) {
  testkit::TempDir home, project, outside;
  testkit::ScopedEnv home_env("HOME", home.path().string());  // the user's cache is made where missing
  project.write("srv.py", "print(1)\n");
  project.write("data/config.toml", "x = 1\n");
  outside.write("lib.py", "print(2)\n");
  fs::create_symlink(outside.path() / "lib.py", project.path() / "linked.py");
  ::mkfifo((project.path() / "pipe").c_str(), 0600);
  const Json definition = {{"type", "stdio"},
                           {"command", "/usr/bin/python3"},
                           {"args", {"srv.py", "--config=data/config.toml", (outside.path() / "lib.py").string(),
                                     "linked.py", "pipe", "data", "missing.py", "-u"}},
                           {"env", Json::object()}};
  auto digests = server_code_digests(project.path(), project.path(), definition);
  ASSERT_EQ(digests.size(), 4u) << Json(digests).dump();
  EXPECT_EQ(digests["srv.py"].rfind("sha256:", 0), 0u);
  EXPECT_EQ(digests["data/config.toml"].rfind("sha256:", 0), 0u);
  EXPECT_EQ(digests["linked.py"].rfind("link:", 0), 0u) << "a link out of the project is known by its text, never followed";
  EXPECT_EQ(digests["pipe"], "other");
  // HTTP servers run nothing of the project.
  EXPECT_TRUE(server_code_digests(project.path(), project.path(), Json{{"type", "http"}, {"url", "http://x"}}).empty());
}

// Links inside the project are followed one at a time to the file they lead to, each recorded by
// its text and the file by its contents; a folder link on the way too. A link out of the project
// is recorded and not followed, unless the kernel's resolution of it ends back inside.
TEST(McpServerCodeDigests, LinksInsideTheProjectAreFollowedHopByHop) {
  testkit::TempDir home, project, outside;
  testkit::ScopedEnv home_env("HOME", home.path().string());  // the user's cache is made where missing
  const fs::path p = project.path();
  project.write("real.py", "print(1)\n");
  project.write("sub/inner.py", "print(2)\n");
  outside.write("lib.py", "print(3)\n");
  outside.write("python3.11", "an interpreter\n");
  fs::create_symlink("real.py", p / "rel-link");
  fs::create_symlink(p / "real.py", p / "abs-link");
  fs::create_symlink("rel-link", p / "chain");
  fs::create_directory_symlink("sub", p / "dir-link");
  fs::create_symlink(outside.path() / "lib.py", p / "out-link");
  fs::create_symlink("../" + p.filename().string() + "/real.py", p / "climb-link");
  fs::create_symlink((p / "sub/../real.py").string(), p / "dotdot-abs");
  fs::create_symlink("loop-b", p / "loop-a");
  fs::create_symlink("loop-a", p / "loop-b");
  fs::create_symlink("nothing.py", p / "dangling");
  fs::create_directories(p / ".venv/bin");
  fs::create_symlink("python3", p / ".venv/bin/python");
  fs::create_symlink(outside.path() / "python3.11", p / ".venv/bin/python3");
  fs::create_symlink(p / "real.py", outside.path() / "via-link.py");

  const std::string real = "sha256:" + ::platform::file_hash::sha256_hex("print(1)\n");
  const std::string inner = "sha256:" + ::platform::file_hash::sha256_hex("print(2)\n");
  auto link = [](const std::string& text) { return "link:" + ::platform::file_hash::sha256_hex(text); };
  struct Case {
    std::string arg;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases{
      {"rel-link", {{"rel-link", link("real.py")}, {"real.py", real}}},
      {"abs-link", {{"abs-link", link((p / "real.py").string())}, {"real.py", real}}},
      {"chain", {{"chain", link("rel-link")}, {"rel-link", link("real.py")}, {"real.py", real}}},
      {"dir-link/inner.py", {{"dir-link", link("sub")}, {"sub/inner.py", inner}}},
      {"out-link", {{"out-link", link((outside.path() / "lib.py").string())}}},
      {"climb-link", {{"climb-link", link("../" + p.filename().string() + "/real.py")}, {"real.py", real}}},
      {"dotdot-abs", {{"dotdot-abs", link((p / "sub/../real.py").string())}, {"real.py", real}}},
      {"loop-a", {{"loop-a", "unreadable"}, {"loop-b", link("loop-a")}}},
      {"dangling", {{"dangling", link("nothing.py")}, {"nothing.py", "missing"}}},
      // A virtual environment's interpreter: its links are the project's, the file they end in is not.
      {".venv/bin/python",
       {{".venv/bin/python", link("python3")}, {".venv/bin/python3", link((outside.path() / "python3.11").string())}}},
      // Reached from outside through a link there: the file in the project, by its contents.
      {(outside.path() / "via-link.py").string(), {{"real.py", real}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const Json definition = {{"type", "stdio"}, {"command", "/usr/bin/python3"}, {"args", {c.arg}}, {"env", Json::object()}};
    EXPECT_EQ(server_code_digests(p, p, definition), c.expected);
  }
  // The command itself is followed the same way.
  const Json venv = {{"type", "stdio"}, {"command", ".venv/bin/python"}, {"args", Json::array()}, {"env", Json::object()}};
  EXPECT_EQ(server_code_digests(p, p, venv).size(), 2u);
}

// Code under the user's cache, which commands run without asking may write, is recorded like the
// project's, under its whole path: links there followed hop by hop, and links between the cache
// and the project followed across.
TEST(McpServerCodeDigests, CodeInTheCacheIsRecordedLikeTheProjects) {
  testkit::TempDir home, project, outside;
  testkit::ScopedEnv home_env("HOME", home.path().string());
  const fs::path p = project.path(), cache = home.path() / ".cache";
  const std::string c = cache.string() + "/";
  project.write("real.py", "print(1)\n");
  home.write(".cache/tool/srv.py", "print(4)\n");
  fs::create_directories(cache / "bin");
  fs::create_symlink("../tool/srv.py", cache / "bin/srv");
  fs::create_symlink(cache / "bin/srv", p / "run");
  fs::create_symlink(p / "real.py", cache / "back");
  fs::create_symlink(cache / "tool/srv.py", outside.path() / "srv-link");
  const std::string real = "sha256:" + ::platform::file_hash::sha256_hex("print(1)\n");
  const std::string srv = "sha256:" + ::platform::file_hash::sha256_hex("print(4)\n");
  auto link = [](const std::string& text) { return "link:" + ::platform::file_hash::sha256_hex(text); };
  struct Case {
    std::string arg;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases{
      {(cache / "tool/srv.py").string(), {{c + "tool/srv.py", srv}}},
      {(cache / "bin/srv").string(), {{c + "bin/srv", link("../tool/srv.py")}, {c + "tool/srv.py", srv}}},
      {"run", {{"run", link((cache / "bin/srv").string())}, {c + "bin/srv", link("../tool/srv.py")}, {c + "tool/srv.py", srv}}},
      {(cache / "back").string(), {{c + "back", link((p / "real.py").string())}, {"real.py", real}}},
      {(outside.path() / "srv-link").string(), {{c + "tool/srv.py", srv}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.arg);
    const Json definition = {{"type", "stdio"}, {"command", "/usr/bin/python3"}, {"args", {k.arg}}, {"env", Json::object()}};
    EXPECT_EQ(server_code_digests(p, p, definition), k.expected);
  }
}

// A file reached through a second route to the project or the cache (a bind mount, here in a
// child's own mount namespace) is theirs: recorded under its path there, and a command reached
// that way is the project's program.
TEST(McpServerCodeDigests, AFileReachedThroughABindMountIsRecordedWhereItLies) {
  testkit::TempDir home, project, elsewhere;
  testkit::ScopedEnv home_env("HOME", home.path().string());
  const fs::path p = project.path(), cache = home.path() / ".cache";
  project.write("tools/srv.py", "print(1)\n");
  home.write(".cache/zt/srv.py", "print(4)\n");
  const std::string srv = "sha256:" + ::platform::file_hash::sha256_hex("print(1)\n");
  const std::string cached = "sha256:" + ::platform::file_hash::sha256_hex("print(4)\n");
  struct Case {
    const char* name;
    fs::path source;  // bound at <elsewhere>/alias
    std::string named;  // the file named, beneath the alias
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases{
      {"the project", p, "tools/srv.py", {{"tools/srv.py", srv}}},
      {"a folder of the project", p / "tools", "srv.py", {{"tools/srv.py", srv}}},
      {"the cache", cache, "zt/srv.py", {{cache.string() + "/zt/srv.py", cached}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path alias = elsewhere.path() / "alias";
    fs::create_directories(alias);
    const fs::path named = alias / c.named;
    const auto view = testkit::run_in_bound_view({{c.source, alias}}, [&](int out) {
      if (::access(named.c_str(), R_OK) != 0) return 3;
      const Json arg = {{"type", "stdio"}, {"command", "/usr/bin/python3"}, {"args", {named.string()}}, {"env", Json::object()}};
      const Json command = {{"type", "stdio"}, {"command", named.string()}, {"args", Json::array()}, {"env", Json::object()}};
      const Json said = {{"digests", server_code_digests(p, p, arg)},
                         {"project_program", server_launch(p, p, command).project_program}};
      const std::string text = said.dump();
      return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
    });
    if (!view.skip.empty()) GTEST_SKIP() << "no private mount namespace with a bind mount here: " << view.skip;
    ASSERT_EQ(view.status, 0) << view.said;
    const Json said = Json::parse(view.said);
    EXPECT_EQ(said["digests"], Json(c.expected));
    EXPECT_EQ(said["project_program"], c.source != cache);
  }
}

// The PATH a stdio server gets: only the trusted entries (absolute, outside the project and the
// user's cache, resolved) where its command is found outside the project; as given where the
// command lies in the project, whose code runs anyway.
TEST(McpServerLaunch, ACommandFromOutsideTheProjectGetsOnlyTheTrustedPath) {
  testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path p = base / "project", tools = base / "tools/bin";
  for (const char* rel : {"project/.venv/bin/zt-venv", "project/real-tool", "tools/bin/zt-tool", "home/.cache/bin/zt-cached"}) {
    dir.write(rel, "#!/bin/sh\n");
    fs::permissions(base / rel, fs::perms::owner_all);
  }
  fs::create_symlink(p / "real-tool", tools / "zt-linked");
  const std::string ours = (p / ".venv/bin").string() + ":" + (base / "home/.cache/bin").string() + "::" +
                           tools.string() + ":/usr/bin";
  testkit::ScopedEnv path("PATH", ours);
  program_lookup::set_untrusted_folders({base / "home/.cache"});
  struct Forget {
    ~Forget() { program_lookup::reset_for_tests(); }
  } forget;
  const std::string clean = tools.string() + ":" + fs::canonical("/usr/bin").string();
  struct Case {
    std::string name;
    std::string command;
    Json env;
    std::string path;  // the PATH the server gets
    bool project_program;
    std::optional<fs::path> program;
  };
  const std::vector<Case> cases{
      {"an absolute command outside", "/usr/bin/env", Json::object(), clean, false, "/usr/bin/env"},
      {"a name found outside", "zt-tool", Json::object(), clean, false, tools / "zt-tool"},
      {"a name found only in the cache", "zt-cached", Json::object(), clean, false, std::nullopt},
      {"the definition's own PATH is cleaned too", "/usr/bin/env",
       Json{{"PATH", (p / ".venv/bin").string() + ":bin:/usr/bin"}}, fs::canonical("/usr/bin").string(), false,
       "/usr/bin/env"},
      {"a name found in the project", "zt-venv", Json::object(), ours, true, p / ".venv/bin/zt-venv"},
      {"a path in the project", ".venv/bin/zt-venv", Json::object(), ours, true, p / ".venv/bin/zt-venv"},
      {"a name found outside that leads into the project", "zt-linked", Json::object(), ours, true, tools / "zt-linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json definition = {{"type", "stdio"}, {"command", c.command}, {"args", Json::array()}, {"env", c.env}};
    const ServerLaunch launch = server_launch(p, p, definition);
    EXPECT_EQ(launch.env.at("PATH"), c.path);
    EXPECT_EQ(launch.project_program, c.project_program);
    EXPECT_EQ(launch.program, c.program);
    EXPECT_EQ(with_server_path(p, p, definition)["env"]["PATH"], c.path);
  }
}

// A trusted server whose command lies outside the project finds its interpreter by name
// (`#!/usr/bin/env python3`, as `npx` does with node): one planted in the project's virtual
// environment, first on PATH, never runs; the real one does, and the server sees only the
// trusted PATH.
class McpInterpreterByName : public TrustedServerRuns, public ::testing::WithParamInterface<std::string> {};

TEST_P(McpInterpreterByName, APlantedInterpreterFirstOnPathNeverRuns) {
  testkit::TempDir tools;
  const fs::path marker = root() / "planted-interpreter-ran";
  const fs::path script = tools.write("bin/zt-env-server", "#!/usr/bin/env python3\n" + testkit::read_file(kFake));
  fs::permissions(script, fs::perms::owner_all);
  testkit::ScopedEnv path("PATH", (root() / ".venv/bin").string() + ":" + tools.path().string() + "/bin:/usr/bin:/bin");
  const std::string definition =
      GetParam() == "env" ? R"({"command": "/usr/bin/env", "args": ["python3", )" + Json(kFake.string()).dump() + R"(, "ok"]})"
                          : R"({"command": "zt-env-server", "args": ["ok"]})";
  root_.write(".zembra/mcp.json", R"({"mcpServers": {"s": )" + definition + "}}");
  // Trusted before anything is planted.
  start_run({"y"});
  ASSERT_EQ(ui.choice_requests.size(), 1u);
  EXPECT_THAT(ui.all_text(), Not(HasSubstr("lies in the project")));
  ASSERT_EQ(server_status("s"), "discovered");

  // A command the model ran plants interpreters in the virtual environment; plain env runs them.
  for (const char* name : {"python3", "node"}) {
    root_.write(std::string(".venv/bin/") + name, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec /usr/bin/python3 \"$@\"\n");
    fs::permissions(root() / ".venv/bin" / name, fs::perms::owner_all);
  }
  ASSERT_EQ(std::system("/usr/bin/env python3 -c pass </dev/null"), 0);
  ASSERT_TRUE(fs::exists(marker)) << "the plant is not live, so the case proves nothing";
  fs::remove(marker);

  // The next run starts the server without a question, with the real interpreter.
  start_run({});
  EXPECT_TRUE(ui.choice_requests.empty());
  EXPECT_EQ(server_status("s"), "discovered");
  auto s = run(app->acquire_mcp_session("s"));
  const Json env = Json::parse(run(s->call_tool("env", Json::object()))["content"][0]["text"].get<std::string>());
  EXPECT_EQ(env["PATH"], fs::canonical(tools.path() / "bin").string() + ":" + fs::canonical("/usr/bin").string());
  EXPECT_FALSE(fs::exists(marker)) << "the planted interpreter ran";
}

INSTANTIATE_TEST_SUITE_P(Commands, McpInterpreterByName, ::testing::Values("env", "script"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace server_code_test
}  // namespace zembra::mcp
