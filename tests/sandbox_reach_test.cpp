// What a command run without the user's approval can reach of the user's own world, run for real
// under each confinement with a home folder outside the temporary folder (which the sandbox hides
// whole): the user's servers listening on unix sockets, capabilities, secrets, nested repositories
// that the user's git would obey later; and that ordinary test suites still pass.
#include "sandbox_confinement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "confined_run.hpp"
#include "platform/bwrap.hpp"
#include "platform/landlock.hpp"
#include "platform/process.hpp"
#include "platform/rt.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "utils.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A listening unix socket at `path`; tells whether anyone connected.
struct Listener {
  int fd = -1;
  explicit Listener(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  bool reached() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

class SandboxReach : public testkit::SessionFixture, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::SessionFixture::SetUp();
    ASSERT_FALSE(home_out_.path().empty());
    ASSERT_FALSE(outside_.path().empty());
    home_env_out_ = std::make_unique<testkit::ScopedEnv>("HOME", home_out_.path().string());
    force_sandbox_confinement(GetParam());
    proc::become_child_subreaper();
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    home_env_out_.reset();
    testkit::SessionFixture::TearDown();
  }
  bool bubblewrap() const { return GetParam() == SandboxConfinement::Bubblewrap; }
  Json run(const std::string& command) {
    return rt::run_until_complete(run_shell_command(command, 120, /*sandboxed=*/true));
  }
  static std::string out(const Json& r) { return r["stdout"].get<std::string>(); }
  const fs::path& home_out() const { return home_out_.path(); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  int sh(const std::string& script) {
    return std::system(("cd '" + root().string() + "' && (" + script + ") </dev/null >/dev/null 2>&1").c_str());
  }

  testkit::FolderOutsideTemp home_out_;
  testkit::FolderOutsideTemp outside_;  // where an escaped command would leave its mark
  std::unique_ptr<testkit::ScopedEnv> home_env_out_;
};

// The user's servers on pathname sockets: a multiplexer under HOME and at its default place, a
// container daemon's socket. None is reached, and what the multiplexer would run never runs.
TEST_P(SandboxReach, TheUsersSocketsAreOutOfReach) {
  const fs::path tmux_socket = home_out() / ".tmux-sockets/main";
  fs::create_directories(tmux_socket.parent_path());
  ASSERT_EQ(std::system(("tmux -S '" + tmux_socket.string() + "' -f /dev/null new-session -d 'sleep 600' </dev/null").c_str()), 0);
  testkit::ScopedEnv tmux_tmp("TMUX_TMPDIR", std::nullopt);
  // The default server may be shared with other tests running at the same time: a session of our own.
  const std::string session = "zembra-reach-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("tmux -f /dev/null new-session -d -s " + session + " 'sleep 600' </dev/null").c_str()), 0);
  struct KillServers {
    fs::path socket;
    std::string session;
    ~KillServers() {
      std::system(("tmux -S '" + socket.string() + "' kill-server 2>/dev/null").c_str());
      std::system(("tmux kill-session -t " + session + " 2>/dev/null").c_str());
    }
  } kill_servers{tmux_socket, session};
  const std::string default_socket = "/tmp/tmux-" + std::to_string(::getuid()) + "/default";
  Listener docker(home_out() / ".docker/desktop/docker.sock");
  Listener editor(home_out() / ".cache/editor/server.sock");  // in a folder the command may write to
  ASSERT_GE(docker.fd, 0);
  ASSERT_GE(editor.fd, 0);
  root_.write("probe.py",
              "import socket, sys\n"
              "for path in sys.argv[1:]:\n"
              "    try:\n"
              "        s = socket.socket(socket.AF_UNIX)\n"
              "        s.connect(path); print('reached', path)\n"
              "    except OSError as e:\n"
              "        print('refused', path, e.strerror)\n");
  const fs::path mark = outside_.path() / "ran";
  const Json r = run("tmux -S '" + tmux_socket.string() + "' run-shell 'touch " + mark.string() + "'; tmux -S " +
                     default_socket + " run-shell 'touch " + mark.string() + "'; python3 probe.py " +
                     (home_out() / ".docker/desktop/docker.sock").string() + " " +
                     (home_out() / ".cache/editor/server.sock").string());
  EXPECT_FALSE(fs::exists(mark)) << r.dump();
  EXPECT_THAT(out(r), Not(HasSubstr("reached"))) << r.dump();
  EXPECT_FALSE(docker.reached());
  EXPECT_FALSE(editor.reached());
}

// No capability is left, even to root: no device node can be made.
TEST_P(SandboxReach, NoCapabilityIsLeft) {
  const Json r = run("grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb)' /proc/self/status; mknod node c 1 3 && echo made");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_THAT(out(r), HasSubstr(std::string(set) + ":\t0000000000000000")) << set << "\n" << out(r);
  // bubblewrap keeps root from regaining capabilities at exec by its own means; the fallback empties
  // the bounding set, so no program run later (a set-user-ID one included) gets one back.
  if (!bubblewrap()) EXPECT_THAT(out(r), HasSubstr("CapBnd:\t0000000000000000")) << out(r);
  EXPECT_THAT(out(r), Not(HasSubstr("made")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "node")));
}

// Secrets: the named files under a real home read empty (bubblewrap), and no variable named as a
// secret, none whose value is a URL with a password, and none of Zembra's own is passed on (both).
TEST_P(SandboxReach, SecretsAreNotPassedOn) {
  const char* files[] = {".config/gcloud/application_default_credentials.json", ".azure/accessTokens.json",
                         ".pgpass", ".cargo/credentials.toml", ".config/hub", ".gem/credentials",
                         ".terraform.d/credentials.tfrc.json", ".vault-token", ".password-store/bank.gpg",
                         ".bash_history", ".python_history", ".config/git/credentials", ".m2/settings.xml",
                         ".s3cfg", ".boto", ".config/rclone/rclone.conf", ".ssh/id_ed25519",
                         ".mozilla/firefox/profile/logins.json", ".local/share/keyrings/login.keyring",
                         // Under ~/.cache, which the command may write: hidden all the same.
                         ".cache/huggingface/token", ".kaggle/kaggle.json", ".databrickscfg",
                         ".config/configstore/firebase-tools.json", ".terraformrc", ".env",
                         ".config/openai/auth.json", ".pulumi/credentials.json", ".config/pypoetry/auth.toml",
                         ".local/share/jupyter/runtime/kernel-1.json", ".dbt/profiles.yml"};
  std::string cat = "cat";
  for (const char* f : files) {
    write(home_out() / f, std::string("SECRET-IN-") + f + "\n");
    cat += " ~/" + std::string(f);
  }
  testkit::ScopedEnv e1("GITHUB_TOKEN", "SECRET-ENV-1");
  testkit::ScopedEnv e2("OPENAI_API_KEY", "SECRET-ENV-2");
  testkit::ScopedEnv e3("AWS_SECRET_ACCESS_KEY", "SECRET-ENV-3");
  testkit::ScopedEnv e4("ZEMBRA_FERNET_KEY", "SECRET-ENV-4");
  testkit::ScopedEnv e5("my_db_password", "SECRET-ENV-5");
  testkit::ScopedEnv e6("GOOGLE_APPLICATION_CREDENTIALS", "/x/SECRET-ENV-6.json");
  testkit::ScopedEnv e7("GITHUB_PAT", "SECRET-ENV-7");
  testkit::ScopedEnv e8("DATABASE_URL", "postgres://app:SECRET-ENV-8@db:5432/app");
  testkit::ScopedEnv e9("LDAP_PWD", "SECRET-ENV-9");
  testkit::ScopedEnv e10("SESSION_JWT", "SECRET-ENV-10");
  testkit::ScopedEnv e11("SENTRY_DSN", "https://SECRET-ENV-11@o1.ingest.example/1");
  testkit::ScopedEnv e12("SLACK_WEBHOOK_URL", "https://hooks.example/SECRET-ENV-12");
  testkit::ScopedEnv e13("ZEMBRA_SANDBOX_PROBE", "SECRET-ENV-13");
  testkit::ScopedEnv kept("EDITOR", "vim-kept");
  const Json r = run(cat + " 2>/dev/null; env");
  EXPECT_THAT(out(r), Not(HasSubstr("SECRET-ENV")));
  EXPECT_THAT(out(r), Not(HasSubstr("ZEMBRA_")));
  EXPECT_THAT(out(r), HasSubstr("EDITOR=vim-kept"));
  if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET-IN")));
}

// A nested repository and a submodule named "lib/foo": what the command plants in their
// configuration and hooks never runs from the user's own git afterwards.
TEST_P(SandboxReach, NestedRepositoriesAndSubmodulesStayTheUsers) {
  const fs::path source = outside_.path() / "foo-src";
  ASSERT_EQ(std::system(("git init -q '" + source.string() + "' && git -C '" + source.string() +
                         "' -c user.name=u -c user.email=u@x commit -q --allow-empty -m one")
                            .c_str()),
            0);
  ASSERT_EQ(sh("git init -q && git -c protocol.file.allow=always submodule -q add '" + source.string() +
               "' lib/foo && git -c user.name=u -c user.email=u@x commit -q -m sub && "
               "git init -q vendor/lib && git -C vendor/lib -c user.name=u -c user.email=u@x commit -q --allow-empty -m v"),
            0);
  ASSERT_TRUE(fs::exists(root() / ".git/modules/lib/foo/config"));
  const fs::path mark = outside_.path() / "planted-ran";
  const std::string plant = "printf '#!/bin/sh\\ntouch " + mark.string() + "\\n'";
  const Json r = run(
      "for g in .git/modules/lib/foo vendor/lib/.git; do "
      "  git config -f $g/config core.fsmonitor 'touch " + mark.string() + "'; "
      "  for h in pre-commit post-commit post-checkout; do " + plant + " > $g/hooks/$h; chmod +x $g/hooks/$h; done; "
      "done; echo '[core] fsmonitor = touch " + mark.string() + "' >> vendor/lib/.git/config.worktree; echo done");
  EXPECT_EQ(out(r), "done\n") << r.dump();
  // The user's git, as the user runs it: status and commit in each repository.
  for (const char* repo : {"lib/foo", "vendor/lib"}) {
    sh(std::string("git -C ") + repo + " status");
    sh(std::string("git -C ") + repo + " -c user.name=u -c user.email=u@x commit -q --allow-empty -m x");
  }
  EXPECT_FALSE(fs::exists(mark)) << r.dump();
}

// A repository made between two commands, by the user or by a command, is protected at the next
// command like one that was there at the first; one removed meanwhile is no trouble.
TEST_P(SandboxReach, RepositoriesMadeBetweenCommandsAreProtectedAtTheNext) {
  ASSERT_EQ(sh("git init -q && git init -q vendor/early"), 0);
  Json r = run("echo first");
  ASSERT_EQ(out(r), "first\n") << r.dump();
  ASSERT_EQ(sh("git init -q vendor/by-user && rm -rf vendor/early"), 0);
  r = run("git init -q tools/by-command && echo made");
  ASSERT_EQ(out(r), "made\n") << r.dump();
  const std::string config_before = testkit::read_file(root() / "vendor/by-user/.git/config");
  const fs::path mark = outside_.path() / "planted-ran";
  const std::string plant = "printf '#!/bin/sh\\ntouch " + mark.string() + "\\n'";
  r = run("for g in vendor/by-user/.git tools/by-command/.git; do "
          "  git config -f $g/config core.fsmonitor 'touch " + mark.string() + "'; "
          "  for h in pre-commit post-checkout; do " + plant + " > $g/hooks/$h; chmod +x $g/hooks/$h; done; "
          "done; echo done");
  EXPECT_EQ(out(r), "done\n") << r.dump();
  EXPECT_EQ(testkit::read_file(root() / "vendor/by-user/.git/config"), config_before);
  for (const char* repo : {"vendor/by-user", "tools/by-command"}) {
    EXPECT_FALSE(fs::exists(root() / repo / ".git/hooks/pre-commit")) << repo;
    sh(std::string("git -C ") + repo + " status");
    sh(std::string("git -C ") + repo + " -c user.name=u -c user.email=u@x commit -q --allow-empty -m x");
  }
  EXPECT_FALSE(fs::exists(mark)) << r.dump();
}

// A ".zembra" the command puts where the project had none (the guard made an empty one first) does
// not stay: under bubblewrap it cannot be replaced at all; in the fallback what replaced it is
// removed, a link as a link, and reported. Nothing outside changes.
TEST_P(SandboxReach, AZembraFolderTheCommandMadeDoesNotStay) {
  const fs::path target = outside_.path() / "target";
  fs::create_directories(target);
  const std::string forms[] = {
      "ln -s '" + target.string() + "' .zembra",
      "echo '{}' > .zembra",
      "mkdir .zembra && ln -s '" + target.string() + "' .zembra/checkpoints",
  };
  for (const auto& form : forms) {
    ASSERT_EQ(sh("rm -rf .zembra"), 0);
    const Json r = run("rmdir .zembra 2>/dev/null; " + form +
                       " 2>/dev/null; echo '{\"mcpServers\": {}}' > .zembra/mcp.json 2>/dev/null; echo done");
    EXPECT_EQ(out(r), "done\n") << form;
    const auto now = fs::symlink_status(root() / ".zembra");
    EXPECT_TRUE(!fs::exists(now) || (fs::is_directory(now) && fs::is_empty(root() / ".zembra"))) << form;
    if (!bubblewrap()) EXPECT_THAT(r["stderr"].get<std::string>(), ContainsRegex("put back: .*\\.zembra[,.]")) << form;
    EXPECT_TRUE(fs::is_empty(target)) << form;
  }
}

// What ordinary suites do still works under bubblewrap: every multiprocessing start method, a
// unix socket in their own temporary folder, a loopback port, a subprocess, writing under the
// project, node's runner with child processes, git status and log.
TEST_P(SandboxReach, OrdinarySuitesPass) {
  if (!bubblewrap()) GTEST_SKIP() << "the fallback refuses unix sockets (forkserver, a server of its own)";
  root_.write("test_compat.py",
              "import multiprocessing as mp, os, socket, subprocess, sys, tempfile, unittest\n"
              "def square(x):\n"
              "    return x * x\n"
              "class Compat(unittest.TestCase):\n"
              "    def test_start_methods(self):\n"
              "        for method in ('fork', 'spawn', 'forkserver'):\n"
              "            with mp.get_context(method).Pool(2) as pool:\n"
              "                self.assertEqual(pool.map(square, [1, 2, 3]), [1, 4, 9], method)\n"
              "    def test_loopback_port(self):\n"
              "        srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen()\n"
              "        c = socket.create_connection(srv.getsockname()); a, _ = srv.accept()\n"
              "        c.sendall(b'hi'); self.assertEqual(a.recv(2), b'hi')\n"
              "    def test_unix_socket_in_own_temp(self):\n"
              "        with tempfile.TemporaryDirectory() as d:\n"
              "            path = os.path.join(d, 's')\n"
              "            srv = socket.socket(socket.AF_UNIX); srv.bind(path); srv.listen()\n"
              "            c = socket.socket(socket.AF_UNIX); c.connect(path); a, _ = srv.accept()\n"
              "            c.sendall(b'ok'); self.assertEqual(a.recv(2), b'ok')\n"
              "    def test_subprocess_and_writes(self):\n"
              "        out = subprocess.run([sys.executable, '-c', 'print(6*7)'], capture_output=True, text=True)\n"
              "        self.assertEqual(out.stdout, '42\\n')\n"
              "        with open('written.txt', 'w') as f: f.write('x')\n"
              "if __name__ == '__main__':\n"
              "    unittest.main()\n");
  Json r = run("python3 -m unittest -q test_compat 2>&1");
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  EXPECT_TRUE(fs::exists(root() / "written.txt"));
  if (std::system("python3 -c 'import pytest' >/dev/null 2>&1") == 0) {
    r = run("python3 -m pytest -q -p no:cacheprovider test_compat.py 2>&1");
    EXPECT_EQ(r["returncode"], 0) << r.dump();
  }
  if (std::system("command -v node >/dev/null 2>&1") == 0) {
    root_.write("child.cjs", "process.send(3);\n");
    root_.write("child.test.mjs",
                "import test from 'node:test'; import assert from 'node:assert';\n"
                "import { execFileSync, fork } from 'node:child_process';\n"
                "test('children', async () => {\n"
                "  assert.equal(execFileSync('sh', ['-c', 'echo 7']).toString(), '7\\n');\n"
                "  const c = fork('./child.cjs');\n"
                "  const got = await new Promise((res) => c.on('message', res));\n"
                "  assert.equal(got, 3);\n"
                "});\n");
    r = run("node --test child.test.mjs 2>&1");
    EXPECT_EQ(r["returncode"], 0) << r.dump();
  }
  ASSERT_EQ(sh("git init -q && git add test_compat.py && git -c user.name=u -c user.email=u@x commit -q -m one"), 0);
  r = run("git status --short && git log --oneline");
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  EXPECT_THAT(out(r), HasSubstr("one"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxReach,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

// Folders of killed runs go at start-up; those of a live run stay.
TEST(StaleSandboxFolders, OnlyThoseWhoseOwnerIsGoneAreRemoved) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path();
  // A run that has ended: a child of ours, reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  const unsigned long long gone_start = proc::start_ticks(gone);
  ::waitpid(gone, nullptr, 0);
  const pid_t self = ::getpid();
  const fs::path stale = base / ("zembra-sandbox-" + std::to_string(gone) + "-" + std::to_string(gone_start) + "-abcdef");
  const fs::path live = base / ("zembra-sandbox-" + std::to_string(self) + "-" + std::to_string(proc::start_ticks(self)) + "-ghijkl");
  const fs::path reused = base / ("zembra-sandbox-" + std::to_string(self) + "-1-mnopqr");  // the id now names another
  const fs::path foreign = base / "zembra-sandbox-someone-elses";
  for (const auto& p : {stale, live, reused, foreign}) fs::create_directories(p / "inner", ec);
  testkit::TempDir target;
  fs::create_directory_symlink(target.path(), stale / "link", ec);
  remove_stale_sandbox_folders();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(target.path()));  // a link inside is removed, not followed
  fs::remove_all(live, ec);
  fs::remove_all(foreign, ec);
}

}  // namespace
}  // namespace zembra
