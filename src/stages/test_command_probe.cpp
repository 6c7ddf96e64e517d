/*
 * Asks a model for the project's test command and turns its free-text answer into either a command
 * or nothing. test_command_probe is the outer shell that absorbs failures; discover does the work
 * inside it: build the prompt, call the model, check the shape of the reply, drop a NONE answer,
 * then pass the rest through the consent gate. The order of the last two steps matters, because
 * the gate may put a question to the user. A returned command has been judged but not run here.
 */
#include "stages/test_command_probe.hpp"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "index/codebase.hpp"
#include "stages/stage_commands.hpp"

namespace zembra::test_command_probe {

namespace {

auto log() { return logger::root(); }


// Searches for the word anywhere in the answer instead of comparing the whole text, so decoration
// around it does not matter: "`none`." becomes "`NONE`." and matches at position 1. An empty
// answer does not match and goes on to the consent gate, which refuses it.
bool names_none(const std::string& answer) {
  std::string upper = answer;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // the bytes of non-ASCII text can be where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("NONE") != std::string::npos;
}

}  // namespace

namespace detail {

// The text ends with the folder structure heading and its line break because build_prompt appends
// the tree directly after it; anything added at the end would come between heading and tree. The
// demand for a bare command matters too: discover strips no prose or code fences from the answer.
// The tools named here should stay in step with TEST_COMMAND_PROBE_TOOLS, which decides what the
// model is really offered.
const std::string_view PROBE_INSTRUCTIONS =
    "\n# Task\n"
    "You are an agent that must determine the **single most likely command** to\n"
    "run the tests of this repository. You may read files and run shell commands\n"
    "with the `shell_guarded` tool. If you discover a viable, verified command,\n"
    "return that command, otherwise return the word `NONE`.\n"
    "\n"
    "## Rules of engagement\n"
    "- **Be fast, safe, and minimally invasive.** Prefer discovery and dry-run or\n"
    "  collect-only probes over running the full test suite.\n"
    "- **Verify before returning.** A command is only acceptable if a quick probe\n"
    "  shows that it is the project's test runner: it lists tests, collects tests,\n"
    "  or runs a tiny subset and exits successfully.\n"
    "- **No destructive ops.** No file changes, package installs, services or\n"
    "  migrations; avoid `--watch`, `--coverage` and long end-to-end suites unless\n"
    "  that is the only way to verify.\n"
    "- **Monorepos are allowed.** Pick the top-level test command or the most\n"
    "  prominent package; `cd` into the right subfolder to verify.\n"
    "\n"
    "## What to look for (in this order)\n"
    "1. CI configurations (strongest signal): `.github/workflows/*.yml`, `.gitlab-ci.yml`,\n"
    "   `.circleci/config.yml`, `.travis.yml`, `azure-pipelines.yml`; take the exact\n"
    "   test step command from them.\n"
    "2. Task runners: `Makefile` (`make test`), `justfile` (`just test`),\n"
    "   `Taskfile.yml` (`task test`).\n"
    "3. Language markers and defaults:\n"
    "   - JavaScript/TypeScript: `package.json` (`scripts.test`), workspaces; fallbacks\n"
    "     `npx jest`, `npx vitest run`, `npx mocha`, `npx playwright test`, `npx cypress run`.\n"
    "   - Python: `tox.ini` or `[tool.tox]` give `tox -q`; `noxfile.py` gives `nox`;\n"
    "     `pytest.ini`, `pyproject.toml [tool.pytest.ini_options]` or `tests/` give\n"
    "     `pytest -q`; the fallback is `python -m unittest`.\n"
    "   - Java/Kotlin: `pom.xml` gives `mvn -q test`; `build.gradle*` gives\n"
    "     `./gradlew test || gradle test`.\n"
    "   - Go: `go.mod` gives `go test ./...`. Rust: `Cargo.toml` gives `cargo test`.\n"
    "     .NET: `*.sln` or `*.csproj` give `dotnet test --nologo`.\n"
    "   - Ruby: `Rakefile` (`rake test`) or `bundle exec rspec`. PHP: `composer.json`\n"
    "     `scripts.test` or `vendor/bin/phpunit`.\n"
    "   - C/C++: `ctest` (when a CMake tree is present), `meson test`, `ninja test`,\n"
    "     `make test`. Bazel/Pants: `bazel test //...`, `pants test ::`.\n"
    "\n"
    "## How to verify cheaply (pick 1 fast probe that proves it's the right runner)\n"
    "- JavaScript: with a `scripts.test` entry, `{npm|yarn|pnpm} run -s test -- -h`, or the\n"
    "  framework's list or help option; Jest `npx jest --listTests --ci` or help; Vitest\n"
    "  `npx vitest --help` or `npx vitest list`; Playwright `npx playwright test --list`\n"
    "  (where supported) or help.\n"
    "- Pytest: `pytest -q --collect-only` (a non-zero test count when tests exist; exit code 0).\n"
    "- Unittest: `python -m unittest -h` (help), or\n"
    "  `python -m unittest discover -s tests -p 'test*.py' -v -f -k smoke` when a smoke test exists.\n"
    "- tox: `tox -q -a` (lists environments) or `tox -q -e py --notest` when a py environment exists.\n"
    "- Maven: `mvn -q -DskipTests help:describe -Dcmd=test` or `mvn -q -Dtest=*NoSuchTest* test`.\n"
    "- Gradle: `./gradlew -q tasks --all | grep -i '^test'` or `./gradlew -q testClasses`.\n"
    "- Go: `go test ./... -list=.`. Rust: `cargo test -- --list`. .NET: `dotnet test -?` or\n"
    "  `dotnet test --list-tests`. CTest: `ctest -N`. Each of these lists the tests and exits with 0.\n"
    "\n"
    "A probe is considered **successful** if:\n"
    "- the exit code is 0, and\n"
    "- the output clearly shows test-runner help, a list or a collection of tests, or a\n"
    "  non-zero number of discovered tests.\n"
    "\n"
    "If every probe fails or finds no tests, return the word `NONE`.\n"
    "\n"
    "## Confidence scoring (for explainability)\n"
    "- +3 CI config shows the command\n"
    "- +2 Explicit script or task target found (e.g. `scripts.test`, `make test`)\n"
    "- +1 Runner config present (e.g. `pytest.ini`, `pom.xml`)\n"
    "- -1 Runner binary missing (the probe says that the command is not found)\n"
    "- -2 Probe lists zero tests or fails to collect\n"
    "\n"
    "Pick the **single best** verified command (highest score; break ties by project conventions).\n"
    "\n"
    "## Available tools\n"
    "- `dir_listing`: To list the contents of a directory.\n"
    "- `digest_lookup`: To get summaries of files.\n"
    "- `file_view`: To read the contents of a file.\n"
    "- `shell_guarded`: To execute shell commands.\n"
    "\n"
    "## Output\n"
    "Respond with the simplest version of the verified command that will run the tests,\n"
    "for example:\n"
    "- probe `pytest -q --collect-only` gives the answer `pytest`\n"
    "- probe `tox -q -a` gives the answer `tox`\n"
    "- probe `npx vitest list` gives the answer `npx vitest`\n"
    "\n"
    "**Only** return the command, **do not** include any prose, explanations,\n"
    "code fences or other decorations; your answer is passed straight to the shell.\n"
    "If you cannot find a viable, verified command, you **must** return the single\n"
    "word NONE.\n"
    "\n"
    "# Codebase Folder Structure\n";

rt::awaitable<std::string> build_prompt() {
  // A copy, since the list is moved into build_tree and the project state must keep its own.
  std::vector<std::string> files = get_project_state().project_files;
  const std::vector<std::string> lines = co_await codebase::build_tree(std::move(files), true, true);
  std::string tree;
  // Line breaks go only between the lines, and the return adds the final one: "a" and "b" give
  // "a\nb" and then "\n". With no lines the prompt is the instructions plus a single line break.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) tree += "\n";
    tree += lines[i];
  }
  co_return std::string(PROBE_INSTRUCTIONS) + tree + "\n";
}

}  // namespace detail

namespace {

// Signals "no command" in two ways: an empty optional for a NONE answer or a refusal, and an
// exception when the model gives nothing usable. test_command_probe turns the second into the
// first after logging it.
rt::awaitable<std::optional<std::string>> discover() {
  std::string prompt = co_await detail::build_prompt();
  log()->debug("{}", prompt);
  ai::ModelParams params;
  params.tools =
      std::vector<std::string>(std::begin(TEST_COMMAND_PROBE_TOOLS), std::end(TEST_COMMAND_PROBE_TOOLS));
  const auto issue = stage_commands::current_issue();
  // No thinking level is requested for this purpose; the issue's model family is passed along, and
  // is empty when the issue names none or an unknown one.
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::DISCOVER_TESTS, std::nullopt, stage_commands::issue_llm_family(issue));
  const auto result = co_await ai::model_call(std::move(models), std::move(prompt), std::move(params));
  // This check must precede at(0), so that a missing answer is logged with a message that explains
  // it instead of a bare index error.
  if (!result.is_array() || result.empty())
    throw std::out_of_range("The test discovery model gave no answer (it used up its tool calls).");
  const auto& first = result.at(0);
  if (!first.is_string()) throw std::invalid_argument("The test discovery model's answer is not a text.");
  const std::string answer = first.get<std::string>();
  log()->info("Testing command: {}", answer);
  // Tested before the gate, so that the user is never asked to approve the word NONE as a shell
  // command.
  if (names_none(answer)) co_return std::nullopt;
  // True does not imply that the user was asked: a command the policy does not block passes
  // silently here, and run_stage_command decides about the sandbox when it is run.
  if (!co_await stage_commands::approve_model_command(answer, std::string(stage_commands::DISCOVERED_TEST_PURPOSE))) {
    log()->info("Discovered test command not approved: {}", answer);
    co_return std::nullopt;
  }
  co_return answer;
}

}  // namespace

rt::awaitable<std::optional<std::string>> test_command_probe() {
  log()->info("==TEST_COMMAND_PROBE==");
  try {
    // The co_await has to stay inside the try block. Handing back discover's awaitable without
    // awaiting it would let its exceptions surface in the caller, past the handlers below.
    co_return co_await discover();
  } catch (const rt::Cancelled&) {
    // This handler stands before the general one so that a cancelled goal stops, and is not
    // mistaken for a project without a test command.
    throw;
  } catch (const std::exception&) {
    // A failed discovery skips testing; it never fails the goal.
    log()->error("Test command discovery failed\n{}", describe_error_chain(std::current_exception()));
  }
  // Reached only after a logged failure, since the success path returns from within the try block.
  co_return std::nullopt;
}

}  // namespace zembra::test_command_probe
