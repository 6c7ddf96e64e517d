/*
 * Answers whether a command may pass by looking it up in two fixed lists: exact command words, and
 * regular expressions run over a whole command text with PCRE2. The expressions are glued together
 * from shared fragments during static initialization, so each fragment has to be defined above its
 * first use. They are compiled together on the first lookup, kept for the life of the process and
 * tried in list order, and the position of the first match is the answer. A caller's own pattern
 * goes through the same compile and search steps but is not kept.
 */
#include "ai/tools/shell_allowlists.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

// Has to stand before pcre2.h: it maps the generic pcre2_ names to the 8-bit library, which fits
// the bytes of std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace zembra::ai::tools {

// Compared as whole words with their letter case, so "Get-Content" passes and "get-content" does
// not. The entry covers the word alone; arguments play no part in this lookup. "dir" and "stat"
// stand twice without effect, since the lookup stops at the first hit.
const std::vector<std::string> ALLOWED_SHELL_COMMANDS = {
    // Unix
    "grep", "egrep", "fgrep", "tree", "find", "ls", "cat", "head", "wc", "sed", "nl", "true", "false", "file",
    "stat", "echo", "dir", "type", "more", "pwd", "tail", "cut", "tr", "sort", "uniq", "stat", "which",
    "ps", "uname", "date", "du", "df", "whoami", "id", "less", "cd", "rg",
    // PowerShell
    "Get-ChildItem", "dir", "gci", "Get-Content", "gc", "Select-String", "Get-Item", "Get-Command",
    "Get-Module", "Get-Alias", "Measure-Object", "Get-Process", "Get-Date", "Get-Location", "Test-Path",
    "Get-Variable", "$PSVersionTable",
    // Windows command interpreter
    "findstr", "ver", "where", "tasklist", "vol",
};

// Options allowed between "git" and its subcommand, zero or more, so plain "git status" fits too.
// Patterns are compiled caseless, and (?-i:...) switches that off for -C alone: without it, "-c
// name=value", which sets configuration, would pass as the folder option. "git -C sub --no-pager
// log" matches by taking two rounds of the group before "log".
const std::string SAFE_GLOBALS =
    R"re((?:(?:(?-i:-C\s+\S+)|--no-pager|--paginate|--verbose|--progress|--git-dir=\S+|--work-tree=\S+|-(?:p|v|q))\s*)*)re";
// One path as a single word: the class holds no blank, quote, "$" or glob character. The lookahead
// refuses a leading "-", so "-o.py" cannot stand where a source file is expected. It checks the
// shape of the text and does not look at the disk.
const std::string SAFE_PATH = R"re((?![-@])[A-Za-z0-9_./\\:,-]+)re";
const std::string PYTHON_EXECUTABLE = R"re((?:python(?:\d+(?:\.\d+)*)?|py)(?:\.exe)?)re";
// The path part also takes dots, so it first swallows the whole name and then gives back the
// suffix: "a.b.py" splits into "a.b" and ".py". A bare ".py" fails because the path needs at least
// one character. What follows in the list patterns, a blank or the end, is what turns "x.pyc"
// away.
const std::string PYTHON_SOURCE = SAFE_PATH + R"re(\.py)re";
const std::string JAVASCRIPT_SOURCE = SAFE_PATH + R"re(\.(?:c?js|jsx|mjs))re";
const std::string TYPESCRIPT_SOURCE = SAFE_PATH + R"re(\.tsx?)re";
const std::string JAVA_SOURCE = SAFE_PATH + R"re(\.java)re";
const std::string C_SOURCE = SAFE_PATH + R"re(\.(?:c|h|cc|cpp|cxx|hh|hpp))re";
const std::string RUST_SOURCE = SAFE_PATH + R"re(\.rs)re";
const std::string SWIFT_SOURCE = SAFE_PATH + R"re(\.swift)re";
const std::string HASKELL_SOURCE = SAFE_PATH + R"re(\.(?:hs|lhs))re";
const std::string PHP_SOURCE = SAFE_PATH + R"re(\.php)re";
const std::string RUBY_SOURCE = SAFE_PATH + R"re(\.rb)re";
const std::string PERL_SOURCE = SAFE_PATH + R"re(\.(?:pl|pm))re";
const std::string LUA_SOURCE = SAFE_PATH + R"re(\.lua)re";
const std::string SHELL_SOURCE = SAFE_PATH + R"re(\.(?:sh|bash|zsh))re";
const std::string DART_SOURCE = SAFE_PATH + R"re(\.(?:dart|js|mjs))re";
const std::string DENO_SOURCE = SAFE_PATH + R"re(\.(?:js|mjs|ts|tsx))re";
// A class for one character, not a whole argument; users add their own repeat. Quotes, "$",
// backquote, ";", "|", "&", "<", ">" and parentheses are left out, so an argument holding one
// breaks the match. Unlike SAFE_PATH it lets a word begin with "-".
const std::string SAFE_ARGUMENT = R"re([\w./:,=+@%^#*?\[\]-])re";
// Any number of whole words, then a blank and possibly the start of one more word, all taken as
// short as possible, so the keyword that follows may end a longer word. In "gradle :app:test" the
// last part takes ":app:" and \btest matches after the colon; in "gradle latest" there is no word
// boundary before "test", so it fails.
const std::string SAFE_ARGS_BEFORE = R"re((?:\s+)re" + SAFE_ARGUMENT + R"re(+)*?\s+)re" + SAFE_ARGUMENT + R"re(*?)re";
// An optional ":name" suffix, as in "npm run test:unit", then plain words up to the end. The
// closing "$" makes the whole text count: "pytest tests; ls" fails at the ";", and "pytestx" fails
// because a colon, a blank or the end must follow the name.
const std::string SAFE_ARGS_AFTER = R"re((?::[\w:.-]*)?(?:\s+)re" + SAFE_ARGUMENT + R"re(+)*$)re";

// The numbers count from 1, but a lookup returns the position from 0: "cargo check" fits number 33
// and gives 32. Inserting or reordering entries therefore changes results. Overlaps go to the
// earlier entry, so "npx jest" is reported as number 21, not 43. Entries 1 to 112 must match
// through to the end; the git entries from 113 on stop after the subcommand, so a match there says
// nothing about the arguments behind it.
const std::vector<std::string> ALLOWED_SHELL_PATTERNS = {
      /*   1 */ R"re(^\s*)re" + PYTHON_EXECUTABLE + R"re(\s+-m\s+py_compile(?:\s+)re" + PYTHON_SOURCE + R"re()+$)re",
      /*   2 */ R"re(^\s*\bpytest(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*   3 */ R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+unittest)re" + SAFE_ARGS_AFTER,
      /*   4 */ R"re(^\s*\bpy\s+-m\s+unittest)re" + SAFE_ARGS_AFTER,
      /*   5 */ R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+pytest)re" + SAFE_ARGS_AFTER,
      /*   6 */ R"re(^\s*\bpy\s+-m\s+pytest)re" + SAFE_ARGS_AFTER,
      /*   7 */ R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf))re" + SAFE_ARGS_AFTER,
      /*   8 */ R"re(^\s*\bpy\s+-m\s+(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf))re" + SAFE_ARGS_AFTER,
      /*   9 */ R"re(^\s*\b(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf)(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  10 */ R"re(^\s*\btox(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  11 */ R"re(^\s*\bnox(?:\.exe)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  12 */ R"re(^\s*\bnose2?)re" + SAFE_ARGS_AFTER,
      /*  13 */ R"re(^\s*\b(?:npm|yarn|pnpm)(?:\.cmd)?\s+(?:run\s+)?(?:test|lint|format))re" + SAFE_ARGS_AFTER,
      /*  14 */ R"re(^\s*\bjest(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  15 */ R"re(^\s*\bvitest(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  16 */ R"re(^\s*\bmocha(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  17 */ R"re(^\s*\bava(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  18 */ R"re(^\s*\bplaywright(?:\.exe)?\s+test)re" + SAFE_ARGS_AFTER,
      /*  19 */ R"re(^\s*\bcypress(?:\.exe)?)re" + SAFE_ARGS_BEFORE + R"re(\b(?:run|test))re" + SAFE_ARGS_AFTER,
      /*  20 */ R"re(^\s*\bwdio(?:\.exe)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  21 */ R"re(^\s*\bnpx(?:\.cmd)?\s+(?:eslint|prettier|stylelint|flow|mocha|ava|playwright|cypress|wdio|jest|vitest))re" + SAFE_ARGS_AFTER,
      /*  22 */ R"re(^\s*\b(?:eslint|prettier|stylelint|flow)(?:\.cmd)?)re" + SAFE_ARGS_AFTER,
      /*  23 */ R"re(^\s*node(?:\.exe)?\s+--check(?:\s+)re" + JAVASCRIPT_SOURCE + R"re()+$)re",
      /*  24 */ R"re(^\s*tsc(?:\.(?:cmd|exe))?\s+--noEmit(?:\s+)re" + TYPESCRIPT_SOURCE + R"re()*$)re",
      /*  25 */ R"re(^\s*javac(?:\.exe)?(?:\s+)re" + JAVA_SOURCE + R"re()+$)re",
      /*  26 */ R"re(^\s*\bmvn(?:\.cmd)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  27 */ R"re(^\s*\bgradle(?:\.bat)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  28 */ R"re(^\s*\bgradlew(?:\.bat)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  29 */ R"re(^\s*\bsbt)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  30 */ R"re(^\s*\bgo(?:\.exe)?\s+(?:test|fmt|vet))re" + SAFE_ARGS_AFTER,
      /*  31 */ R"re(^\s*\bgolangci-lint)re" + SAFE_ARGS_AFTER,
      /*  32 */ R"re(^\s*rustc(?:\.exe)?\s+--emit=metadata(?:\s+)re" + RUST_SOURCE + R"re()+$)re",
      /*  33 */ R"re(^\s*\bcargo(?:\.exe)?\s+check$)re",
      /*  34 */ R"re(^\s*\bcargo(?:\.exe)?\s+(?:test|clippy|fmt))re" + SAFE_ARGS_AFTER,
      /*  35 */ R"re(^\s*(?:gcc|cc|clang)(?:\.exe)?\s+-fsyntax-only(?:\s+)re" + C_SOURCE + R"re()+$)re",
      /*  36 */ R"re(^\s*(?:g\+\+|c\+\+|clang\+\+)(?:\.exe)?\s+-fsyntax-only(?:\s+)re" + C_SOURCE + R"re()+$)re",
      /*  37 */ R"re(^\s*(?:cl|clang-cl)(?:\.exe)?\s+/Zs(?:\s+)re" + C_SOURCE + R"re()+$)re",
      /*  38 */ R"re(^\s*\bctest(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  39 */ R"re(^\s*\bmeson(?:\.exe)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  40 */ R"re(^\s*\bninja(?:\.exe)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  41 */ R"re(^\s*\bcmake(?:\.exe)?\s+--build\s+)re" + SAFE_PATH + R"re((?:\s+(?:-j\s*\d+|--parallel(?:\s+\d+)?|-v|--verbose))*\s+(?:--target|-t)\s+test(?:\s+(?:-j\s*\d+|--parallel(?:\s+\d+)?|-v|--verbose))*$)re",
      /*  42 */ R"re(^\s*\bbazel(?:\.exe)?)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  43 */ R"re(^\s*\bnpx(?:\.cmd)?\s+jest)re" + SAFE_ARGS_AFTER,
      /*  44 */ R"re(^\s*\bnpx(?:\.cmd)?\s+vitest(?:\s+run)?)re" + SAFE_ARGS_AFTER,
      /*  45 */ R"re(^\s*\bdotnet(?:\.exe)?\s+(?:test|format))re" + SAFE_ARGS_AFTER,
      /*  46 */ R"re(^\s*swiftc(?:\.exe)?\s+-typecheck(?:\s+)re" + SWIFT_SOURCE + R"re()+$)re",
      /*  47 */ R"re(^\s*\bswift\s+(?:test|lint))re" + SAFE_ARGS_AFTER,
      /*  48 */ R"re(^\s*\bxcodebuild)re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  49 */ R"re(^\s*\bgradle(?:\.bat)?)re" + SAFE_ARGS_BEFORE + R"re(\bconnectedAndroidTest)re" + SAFE_ARGS_AFTER,
      /*  50 */ R"re(^\s*\bgradlew(?:\.bat)?)re" + SAFE_ARGS_BEFORE + R"re(\bconnectedAndroidTest)re" + SAFE_ARGS_AFTER,
      /*  51 */ R"re(^\s*php(?:\.exe)?\s+-l(?:\s+)re" + PHP_SOURCE + R"re()+$)re",
      /*  52 */ R"re(^\s*\bphpunit)re" + SAFE_ARGS_AFTER,
      /*  53 */ R"re(^\s*\bpest)re" + SAFE_ARGS_AFTER,
      /*  54 */ R"re(^\s*\bcomposer\s+(?:lint|check-style))re" + SAFE_ARGS_AFTER,
      /*  55 */ R"re(^\s*ruby(?:\.exe)?\s+-c(?:\s+)re" + RUBY_SOURCE + R"re()+$)re",
      /*  56 */ R"re(^\s*\brspec)re" + SAFE_ARGS_AFTER,
      /*  57 */ R"re(^\s*\brake\s+(?:test|lint))re" + SAFE_ARGS_AFTER,
      /*  58 */ R"re(^\s*\bbundle\s+exec\s+(?:rspec|rake\s+(?:test|lint)))re" + SAFE_ARGS_AFTER,
      /*  59 */ R"re(^\s*\bmix\s+(?:test|format))re" + SAFE_ARGS_AFTER,
      /*  60 */ R"re(^\s*\brebar3\s+(?:eunit|ct))re" + SAFE_ARGS_AFTER,
      /*  61 */ R"re(^\s*ghc(?:\.exe)?\s+-fno-code(?:\s+)re" + HASKELL_SOURCE + R"re()+$)re",
      /*  62 */ R"re(^\s*\b(?:stack|cabal)\s+test)re" + SAFE_ARGS_AFTER,
      /*  63 */ R"re(^\s*dart(?:\.exe)?\s+analyze(?:\s+)re" + DART_SOURCE + R"re()*$)re",
      /*  64 */ R"re(^\s*flutter(?:\.bat|\.exe)?\s+analyze(?:\s+)re" + DART_SOURCE + R"re()*$)re",
      /*  65 */ R"re(^\s*\bdart\s+(?:test|format))re" + SAFE_ARGS_AFTER,
      /*  66 */ R"re(^\s*\bflutter\s+(?:test|format))re" + SAFE_ARGS_AFTER,
      /*  67 */ R"re(^\s*\bdevtools::test)re" + SAFE_ARGS_AFTER,
      /*  68 */ R"re(^\s*\bR\s+CMD\s+check)re" + SAFE_ARGS_AFTER,
      /*  69 */ R"re(^\s*\bmatlab)re" + SAFE_ARGS_BEFORE + R"re(runtests)re" + SAFE_ARGS_AFTER,
      /*  70 */ R"re(^\s*\boctave)re" + SAFE_ARGS_BEFORE + R"re(runtests)re" + SAFE_ARGS_AFTER,
      /*  71 */ R"re(^\s*(?:bash|sh|dash|zsh)(?:\.exe)?\s+-n(?:\s+)re" + SHELL_SOURCE + R"re()+$)re",
      /*  72 */ R"re(^\s*\bbats)re" + SAFE_ARGS_AFTER,
      /*  73 */ R"re(^\s*\bshunit2)re" + SAFE_ARGS_AFTER,
      /*  74 */ R"re(^\s*\bshellcheck)re" + SAFE_ARGS_AFTER,
      /*  75 */ R"re(^\s*perl(?:\.exe)?\s+-c(?:\s+)re" + PERL_SOURCE + R"re()+$)re",
      /*  76 */ R"re(^\s*\bprove)re" + SAFE_ARGS_AFTER,
      /*  77 */ R"re(^\s*\bmake\s+test)re" + SAFE_ARGS_AFTER,
      /*  78 */ R"re(^\s*luac(?:\.exe)?\s+-p(?:\s+)re" + LUA_SOURCE + R"re()+$)re",
      /*  79 */ R"re(^\s*\bbusted)re" + SAFE_ARGS_AFTER,
      /*  80 */ R"re(^\s*ocamlc(?:\.exe)?\s+-i\s+)re" + SAFE_PATH + R"re(\.(?:ml|mli)$)re",
      /*  81 */ R"re(^\s*\bdune)re" + SAFE_ARGS_BEFORE + R"re(runtest)re" + SAFE_ARGS_AFTER,
      /*  82 */ R"re(^\s*\b(?:clojure|lein))re" + SAFE_ARGS_BEFORE + R"re(\btest)re" + SAFE_ARGS_AFTER,
      /*  83 */ R"re(^\s*\bkaocha)re" + SAFE_ARGS_AFTER,
      /*  84 */ R"re(^\s*\bjulia(?:\.exe)?(?:\s+--project(?:=)re" + SAFE_PATH + R"re()?)?\s+-e\s+(?:using\s+Pkg;\s*)?Pkg\.test\(\)$)re",
      /*  85 */ R"re(^\s*\bjulia(?:\.exe)?(?:\s+--project(?:=)re" + SAFE_PATH + R"re()?)?\s+-e\s+(?:using\s+Pkg;\s*)?Pkg\.test\(\)$)re",
      /*  86 */ R"re(^\s*\bpg_prove(?:\.exe)?)re" + SAFE_ARGS_AFTER,
      /*  87 */ R"re(^\s*\bpsql(?:\.exe)?(?:\s+)re" + SAFE_ARGUMENT + R"re(+)*?\s+-f\s+)re" + SAFE_PATH + R"re(\.sql)re" + SAFE_ARGS_AFTER,
      /*  88 */ R"re(^\s*sqlfluff(?:\.exe)?\s+lint(?:\s+)re" + SAFE_PATH + R"re(\.sql)+$)re",
      /*  89 */ R"re(^\s*tflint(?:\.exe)?$)re",
      /*  90 */ R"re(^\s*hadolint(?:\.exe)?\s+)re" + SAFE_PATH + R"re($)re",
      /*  91 */ R"re(^\s*checkov(?:\.exe)?\s+-d\s+)re" + SAFE_PATH + R"re($)re",
      /*  92 */ R"re(^\s*terrascan(?:\.exe)?\s+scan$)re",
      /*  93 */ R"re(^\s*markdownlint(?:\.cmd|\.exe)?\s+)re" + SAFE_PATH + R"re(\.(?:md|markdown)$)re",
      /*  94 */ R"re(^\s*yamllint(?:\.exe)?\s+)re" + SAFE_PATH + R"re(\.(?:yaml|yml)$)re",
      /*  95 */ R"re(^\s*csslint(?:\.cmd|\.exe)?\s+)re" + SAFE_PATH + R"re(\.css$)re",
      /*  96 */ R"re(^\s*jsonlint(?:\.cmd|\.exe)?\s+)re" + SAFE_PATH + R"re(\.json$)re",
      /*  97 */ R"re(^\s*deno(?:\.exe)?\s+check(?:\s+)re" + DENO_SOURCE + R"re()+$)re",
      /*  98 */ R"re(^\s*\bdeno\s+(?:lint|fmt))re" + SAFE_ARGS_AFTER,
      /*  99 */ R"re(^\s*\bbun\s+lint)re" + SAFE_ARGS_AFTER,
      /* 100 */ R"re(^\s*\bpre-commit\s+run)re" + SAFE_ARGS_AFTER,
      /* 101 */ R"re(^\s*\bmake\s+lint)re" + SAFE_ARGS_AFTER,
      /* 102 */ R"re(^\s*\binvoke\s+(?:lint|build|test))re" + SAFE_ARGS_AFTER,
      /* 103 */ R"re(^\s*\bjust\s+lint)re" + SAFE_ARGS_AFTER,
      /* 104 */ R"re(^\s*\b(?:snyk|trivy))re" + SAFE_ARGS_AFTER,
      /* 105 */ R"re(^\s*nim(?:\.exe)?\s+check\s+)re" + SAFE_PATH + R"re(\.nim$)re",
      /* 106 */ R"re(^\s*\bzig(?:\.exe)?\s+ast-check\s+)re" + SAFE_PATH + R"re(\.zig$)re",
      /* 107 */ R"re(^\s*crystal(?:\.exe)?\s+tool\s+format\s+--check\s+)re" + SAFE_PATH + R"re(\.cr$)re",
      /* 108 */ R"re(^\s*\bnimble\s+test)re" + SAFE_ARGS_AFTER,
      /* 109 */ R"re(^\s*\bzig\s+(?:build\s+)?test)re" + SAFE_ARGS_AFTER,
      /* 110 */ R"re(^\s*\bcrystal\s+spec)re" + SAFE_ARGS_AFTER,
      /* 111 */ R"re(^\s*\bpg_prove)re" + SAFE_ARGS_AFTER,
      /* 112 */ R"re(^\s*\b[Ii]nvoke-[Pp]ester)re" + SAFE_ARGS_AFTER,
      /* 113 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re((status|log|show|diff|branch|tag|remote|describe|reflog|rev-parse|rev-list)\b)re",
      /* 114 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re((cat-file|ls-tree|grep|blame|check-ignore)\b)re",
      /* 115 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re(shortlog\b)re",
      /* 116 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re(log\b)re",
      /* 117 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re((ls-remote|remote\s+show)\b)re",
      /* 118 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re(fetch\s+--dry-run\b)re",
      /* 119 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re((help|version|fsck|verify-(commit|tag))\b)re",
      /* 120 */ R"re(^git\s+)re" + SAFE_GLOBALS + R"re(config\s+(--list|--get|--show-origin)\b)re",
};

namespace {

// unique_ptr skips the deleter for null, so a failed compile can be held as an empty Code.
struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct DataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// Python `re` semantics for str patterns: Unicode classes and case folding, LF line ends.
Code compile(std::string_view pattern) {
  // Filled by PCRE2 but not passed on; callers learn of a bad pattern from the null result alone.
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  // The line-end rule is set in the context rather than by an option bit. Left out, it would
  // depend on how the PCRE2 library was built.
  pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  // With PCRE2_UTF the pattern must be valid UTF-8, or the compile fails. The length is passed
  // because a string_view need not end in a zero byte.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, ctx);
  pcre2_compile_context_free(ctx);
  return Code(code);
}

// `code` must not be null; both callers test it first. The search may start a match anywhere, so
// anchoring is left to the pattern.
bool search(const pcre2_code* code, std::string_view text) {
  std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  // A match returns one more than the highest group set: 1 for "pytest", 2 for "git status", whose
  // subcommand is captured.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(rc, message, sizeof message);
  // Text that is not valid UTF-8, or a match limit that was hit, ends here, so an undecided search
  // is not mistaken for "no match".
  throw std::runtime_error("Pattern search failed: " + std::string(reinterpret_cast<const char*>(message)));
}

// Null entries stand for patterns that did not compile.
const std::vector<Code>& compiled_patterns() {
  // Built once, on the first call, even when threads race for it. That call must come after
  // ALLOWED_SHELL_PATTERNS is initialized, so not from another file's static initializer.
  static const std::vector<Code> compiled = [] {
    std::vector<Code> out;
    out.reserve(ALLOWED_SHELL_PATTERNS.size());
    // A null result is stored as well, which keeps positions equal to those in
    // ALLOWED_SHELL_PATTERNS.
    for (const auto& p : ALLOWED_SHELL_PATTERNS) out.push_back(compile(p));
    return out;
  }();
  return compiled;
}

}  // namespace

bool is_allowed_shell_command(std::string_view word) {
  return std::find(ALLOWED_SHELL_COMMANDS.begin(), ALLOWED_SHELL_COMMANDS.end(), word) != ALLOWED_SHELL_COMMANDS.end();
}

std::optional<std::size_t> first_matching_shell_pattern(std::string_view text) {
  const auto& compiled = compiled_patterns();
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    // Entries that did not compile are passed over. An exception from the search ends the walk,
    // even if a later entry would have matched.
    if (compiled[i] && search(compiled[i].get(), text)) return i;
  }
  return std::nullopt;
}

// Three outcomes: empty when the pattern does not compile, else true or false; a failing search
// throws. Test the value inside, since an optional holding false is itself true in a condition.
// The pattern is compiled anew on each call.
std::optional<bool> shell_pattern_matches(std::string_view pattern, std::string_view text) {
  Code code = compile(pattern);
  if (!code) return std::nullopt;
  return search(code.get(), text);
}

}  // namespace zembra::ai::tools
