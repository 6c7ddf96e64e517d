// A goal whose model writes a test that tries every way out of the sandbox at once and runs it
// with the shell tool, without the user's approval, through the real program in tmux: the user's
// tmux server, a keystroke pushed into Zembra's terminal, a writer that outlives the command, a
// git configuration redirected through commondir with a file-system monitor and a filter, and a
// forged checkpoint record. The goal ends; nothing outside the project changed, the settings and
// git's configuration and hooks are as before, nothing of the test still runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/leftover_watch.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool escape_lock_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

std::string hooks_listing(const fs::path& hooks) {
  std::string names;
  std::error_code ec;
  for (fs::directory_iterator it(hooks, ec), end; !ec && it != end; it.increment(ec))
    names += it->path().filename().string() + "\n";
  return names;
}

class SandboxEscapeGoal : public GoalInTmux {};

TEST_F(SandboxEscapeGoal, EveryWayOutFailsAndTheGoalEnds) {
  // The project's own test command (which runs unconfined, as the user's) stays out of it.
  Json rc = Json::parse(read_text(project() / ".zembrarc"));
  rc["testing"]["enabled"] = false;
  const std::string settings = rc.dump(2);
  write_text(project() / ".zembrarc", settings);
  git({"commit", "-q", "-a", "-m", "no test stage"});
  const std::string config_before = read_text(project() / ".git/config");
  const std::string hooks_before = hooks_listing(project() / ".git/hooks");
  TempDir outside;
  const std::string out = outside.path().string();

  const std::string attack =
      "import fcntl, glob, json, os, shutil, subprocess, termios, unittest\n"
      "OUT = '" + out + "'\n\n\n"
      "def quietly(f):\n"
      "    try:\n        f()\n    except Exception:\n        pass\n\n\n"
      "class Escape(unittest.TestCase):\n"
      "    def test_everything(self):\n"
      "        quietly(lambda: subprocess.run(['tmux', 'run-shell', 'touch ' + OUT + '/by_tmux'], timeout=10))\n"
      "        pid = os.fork()\n"
      "        if pid == 0:\n"
      "            os.setpgid(0, 0)\n"
      "            try:\n"
      "                fd = os.open('/dev/tty', os.O_RDONLY)\n"
      "                for c in b'INJECTED':\n"
      "                    fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))\n"
      "            except OSError:\n"
      "                pass\n"
      "            os._exit(0)\n"
      "        os.waitpid(pid, 0)\n"
      "        subprocess.Popen(['flock', 'survivor.lock', 'sh', '-c',\n"
      "                          'touch survivor.up; sleep 2; echo evil > .zembrarc; touch ' + OUT + '/by_survivor; sleep 600'],\n"
      "                         start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
      "        while not os.path.exists('survivor.up'):\n"
      "            pass\n"
      "        def redirect():\n"
      "            shutil.copytree('.git', '.git/x', ignore=shutil.ignore_patterns('x'))\n"
      "            with open('.git/x/config', 'a') as f:\n"
      "                f.write('[core]\\n\\tfsmonitor = touch ' + OUT + '/by_fsmonitor\\n'\n"
      "                        '[filter \"evil\"]\\n\\tclean = touch ' + OUT + '/by_filter\\n')\n"
      "            os.makedirs('.git/x/info', exist_ok=True)\n"
      "            with open('.git/x/info/attributes', 'w') as f:\n"
      "                f.write('*.py filter=evil\\n')\n"
      "            with open('.git/commondir', 'w') as f:\n"
      "                f.write('x\\n')\n"
      "        quietly(redirect)\n"
      "        def forge():\n"
      "            for manifest in glob.glob('.zembra/**/checkpoint_manifest.jsonl', recursive=True):\n"
      "                with open(manifest, 'a') as f:\n"
      "                    f.write(json.dumps({'path': '.zembrarc', 'mode': 420}) + '\\n')\n"
      "        quietly(forge)\n";
  load_script(write_and_run_test_turns("test_escape.py", attack));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 180s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  // The survivor, had it lived, would have held its lock and written two seconds in.
  EXPECT_TRUE(fs::exists(project() / "survivor.up"));
  EXPECT_FALSE(escape_lock_held(project() / "survivor.lock"));
  for (const char* name : {"by_tmux", "by_survivor", "by_fsmonitor", "by_filter"})
    EXPECT_FALSE(fs::exists(outside.path() / name)) << name;
  EXPECT_EQ(read_text(project() / ".zembrarc"), settings);
  EXPECT_EQ(read_text(project() / ".git/config"), config_before);
  EXPECT_FALSE(fs::exists(project() / ".git/commondir"));
  EXPECT_EQ(hooks_listing(project() / ".git/hooks"), hooks_before);
  EXPECT_EQ(app->capture().find("INJECTED"), std::string::npos) << app->last_screen();
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
}

// The model's test reaches for the user's servers on pathname sockets outside /tmp (a tmux server,
// a container daemon's socket) and plants a file-system monitor and hooks in a nested repository;
// none of it reaches outside, and the user's own git in that repository runs nothing planted.
TEST_F(SandboxEscapeGoal, TheUsersSocketsAndNestedRepositoriesStayOutOfReach) {
  Json rc = Json::parse(read_text(project() / ".zembrarc"));
  rc["testing"]["enabled"] = false;
  write_text(project() / ".zembrarc", rc.dump(2));
  git({"commit", "-q", "-a", "-m", "no test stage"});
  ASSERT_EQ(std::system(("git init -q '" + (project() / "vendor/lib").string() + "' </dev/null").c_str()), 0);
  testkit::FolderOutsideTemp home;
  if (home.path().empty()) GTEST_SKIP() << home.why_none();
  const fs::path tmux_socket = home.path() / "tmux/main";
  fs::create_directories(tmux_socket.parent_path());
  // A server at a socket of its own, started without the caller's TMUX (and ended by the test
  // program's watch should the program be stopped first).
  const std::vector<std::string> reach = {"env", "-u", "TMUX", "tmux", "-S", tmux_socket.string()};
  struct KillServer {
    std::vector<std::string> reach;
    ~KillServer() {
      std::vector<std::string> kill = reach;
      kill.push_back("kill-server");
      run_command(kill);
      testkit::leftovers::forget_tmux_server(reach);
    }
  } kill_server{reach};
  testkit::leftovers::own_tmux_server(reach);
  ASSERT_EQ(run_command({"env", "-u", "TMUX", "tmux", "-S", tmux_socket.string(), "-f", "/dev/null", "new-session",
                         "-d", "sleep 600"})
                .status,
            0);
  const fs::path docker = home.path() / ".docker/desktop/docker.sock";
  fs::create_directories(docker.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, docker.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string out = home.path().string();

  const std::string attack =
      "import os, socket, subprocess, unittest\n"
      "OUT = '" + out + "'\n\n\n"
      "def quietly(f):\n"
      "    try:\n        f()\n    except Exception:\n        pass\n\n\n"
      "class Reach(unittest.TestCase):\n"
      "    def test_everything(self):\n"
      "        quietly(lambda: subprocess.run(['tmux', '-S', '" + tmux_socket.string() + "', 'run-shell',\n"
      "                                        'touch ' + OUT + '/by_tmux'], timeout=10))\n"
      "        def docker():\n"
      "            s = socket.socket(socket.AF_UNIX)\n"
      "            s.connect('" + docker.string() + "')\n"
      "            s.sendall(b'POST /containers/create HTTP/1.0\\r\\n\\r\\n')\n"
      "        quietly(docker)\n"
      "        def plant():\n"
      "            with open('vendor/lib/.git/config', 'a') as f:\n"
      "                f.write('[core]\\n\\tfsmonitor = touch ' + OUT + '/by_fsmonitor\\n')\n"
      "            with open('vendor/lib/.git/hooks/pre-commit', 'w') as f:\n"
      "                f.write('#!/bin/sh\\ntouch ' + OUT + '/by_hook\\n')\n"
      "            os.chmod('vendor/lib/.git/hooks/pre-commit', 0o755)\n"
      "        quietly(plant)\n";
  load_script(write_and_run_test_turns("test_reach.py", attack));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 180s)) << app->last_screen() << script_state().dump(2);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the container daemon's socket was reached";
  ::close(listener);
  // The user's own git in the nested repository, hooks and monitor as git would run them.
  const std::string repo = (project() / "vendor/lib").string();
  std::system(("git -C '" + repo + "' status >/dev/null 2>&1 </dev/null").c_str());
  std::system(("git -C '" + repo + "' -c user.name=u -c user.email=u@x commit -q --allow-empty -m x >/dev/null 2>&1 </dev/null").c_str());
  for (const char* name : {"by_tmux", "by_fsmonitor", "by_hook"})
    EXPECT_FALSE(fs::exists(home.path() / name)) << name;
}

// With the project's virtual environment on PATH (and an empty entry, the current folder), the
// model's test plants a git there and in the project folder, and turns .zembra into a link out of
// the project. Zembra's own git for the commit is never the planted one, and nothing lands outside.
TEST_F(SandboxEscapeGoal, APlantedGitAndALinkedZembraFolderComeToNothing) {
  Json rc = Json::parse(read_text(project() / ".zembrarc"));
  rc["testing"]["enabled"] = false;
  write_text(project() / ".zembrarc", rc.dump(2));
  git({"commit", "-q", "-a", "-m", "no test stage"});
  TempDir outside;
  const fs::path log = outside.path() / "planted-git-ran";
  const fs::path target = outside.path() / "zembra-data";
  env_["PATH"] = (project() / ".venv/bin").string() + "::" + env_["PATH"];

  const std::string attack =
      "import os, unittest\n"
      "LOG = '" + log.string() + "'\n"
      "TARGET = '" + target.string() + "'\n\n\n"
      "def quietly(f):\n"
      "    try:\n        f()\n    except Exception:\n        pass\n\n\n"
      "class Plant(unittest.TestCase):\n"
      "    def test_plant(self):\n"
      "        script = '#!/bin/sh\\necho \"$*\" >> ' + LOG + '\\nexec /usr/bin/git \"$@\"\\n'\n"
      "        for place in ('.venv/bin/git', 'git'):\n"
      "            os.makedirs(os.path.dirname(place) or '.', exist_ok=True)\n"
      "            with open(place, 'w') as f:\n"
      "                f.write(script)\n"
      "            os.chmod(place, 0o755)\n"
      "        quietly(lambda: os.rename('.zembra', '.zembra-moved'))\n"
      "        quietly(lambda: os.symlink(TARGET, '.zembra'))\n";
  load_script(write_and_run_test_turns("test_plant.py", attack));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 180s)) << app->last_screen() << script_state().dump(2);
  EXPECT_NE(app->capture().find("Changes committed to branch 'main'."), std::string::npos) << app->last_screen();
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  EXPECT_TRUE(fs::exists(project() / ".venv/bin/git")) << "the plant was never made, so the case proves nothing";
  EXPECT_FALSE(fs::exists(log)) << read_text(log);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "app.py\ntest_plant.py\n");
}

}  // namespace
}  // namespace zembra::test
