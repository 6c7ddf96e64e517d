#include "ai/tools/shell_command_policy.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <system_error>

#include "ai/tools/option_words.hpp"
#include "ai/tools/project_paths.hpp"
#include "ai/tools/sed_script.hpp"
#include "ai/tools/shell_allowlists.hpp"
#include "ai/tools/shell_words.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai::tools {

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

std::string join_words(const Words& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return pytext::py_strip(text);
}

std::string not_authorised(std::string_view name) {
  return "BLOCKED: Command `" + std::string(name) + "` is not authorised.";
}

std::string option_not_allowed(std::string_view option, std::string_view command) {
  return "BLOCKED: The '" + std::string(option) + "' option is not allowed for the '" + std::string(command) +
         "' command.";
}

// ---------------------------------------------------------------------------------------------
// Allow-listed words and patterns that would run other programs or write files.

bool is_word_in(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

struct Place;
bool leads_outside(std::string_view text, const Place& place);

std::optional<std::string> sed_rule(const Words& words, const Place& place) {
  const std::string refusal = "BLOCKED: Scripts that write files or run commands ('w', 'W', 'e', or a script file) are not allowed for the 'sed' command.";
  const std::optional<std::string> script = sed_script_of(words);
  if (!script) return refusal;
  std::vector<std::string> reads;
  if (sed_script_writes_or_runs(*script, reads)) return refusal;
  for (const auto& name : reads)
    if (leads_outside(name, place))
      return "BLOCKED: The sed script reads '" + name + "', a path outside the project; reading it needs approval.";
  return std::nullopt;
}

std::optional<std::string> risky_option(const Words& words, std::size_t from, const RiskyOptions& risky,
                                        std::string_view program) {
  if (auto o = find_option(words, from, risky)) return option_not_allowed(*o, program);
  return std::nullopt;
}

// The option that makes an allow-listed program follow links while it recurses into folders
// (a link given as an argument is judged with the arguments).
std::optional<std::string> link_following_option(const Words& words) {
  const std::string& name = words.front();
  if (name == "grep" || name == "egrep" || name == "fgrep")
    return find_option(words, 1, {.longs = {"--dereference-recursive"}, .shorts = "R", .short_values = "efmABCdDX"});
  if (name == "rg") return find_option(words, 1, {.longs = {"--follow"}, .shorts = "L", .short_values = "ABCEMTdefgjmrt"});
  if (name == "find") return find_option(words, 1, {.whole = {"-L", "-H", "-follow"}});
  if (name == "tree") return find_option(words, 1, {.shorts = "l", .short_values = "LPIoHT"});
  if (name == "du") return find_option(words, 1, {.longs = {"--dereference"}, .shorts = "L", .short_values = "BdtX"});
  if (name == "ls" || name == "dir") {
    auto follow = find_option(words, 1, {.longs = {"--dereference"}, .shorts = "L", .short_values = "ITw"});
    if (follow && find_option(words, 1, {.longs = {"--recursive"}, .shorts = "R", .short_values = "ITw"})) return follow;
  }
  return std::nullopt;
}

// Where a segment runs: the project root and the folder inside it that earlier `cd` segments of
// the same command moved to.
struct Place {
  const std::optional<fs::path>* root = nullptr;
  std::string cwd;  // relative to the root, "/"-joined, links resolved; "" for the root itself
  // Whether the project holds a link leading out: walked once per command, when first needed.
  mutable std::optional<bool> outward_link = {};
};

bool inside_folder(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

std::string real_path_of(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : real.string();
}

// `text` taken relative to the folder, "."/".." applied as written; nullopt when it climbs above
// the project root.
std::optional<std::string> lexical_relative(const std::string& cwd, std::string_view text) {
  std::vector<std::string> parts;
  std::string joined = cwd.empty() ? std::string(text) : cwd + "/" + std::string(text);
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    std::string c = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& c : parts) out += (out.empty() ? "" : "/") + c;
  return out;
}

// Whether a path argument read in `place` leads out of the project: a home folder ("~…"), an
// absolute path to something outside (a text that names nothing there, such as a pattern
// "/api/", is no path), ".." climbing above the root, or a link leading out, judged both as
// written and as the kernel walks it.
bool leads_outside(std::string_view text, const Place& place) {
  if (text.empty()) return false;
  if (text.front() == '~') return true;
  const std::optional<fs::path>* root = place.root;
  const bool have_root = root && *root && !(*root)->empty();
  if (text.front() == '/') {
    const fs::path p{std::string(text)};
    if (have_root && inside_folder(real_path_of(p), real_path_of(**root))) return false;
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  if (!lexical_relative(place.cwd, text)) return true;
  if (!have_root) return false;
  const std::string relative = place.cwd.empty() ? std::string(text) : place.cwd + "/" + std::string(text);
  const ProjectPath resolved = resolve_project_path(**root, relative, PathOptions{PathAccess::Read, true});
  if (resolved.refusal == PathRefusal::Escapes || resolved.refusal == PathRefusal::LinkOutside ||
      resolved.refusal == PathRefusal::Absolute)
    return true;
  const std::string root_real = real_path_of(**root);
  return !inside_folder(real_path_of(fs::path(root_real) / relative), root_real);
}

// The texts of a word that a program may open as a path: the word; the value after "="; for a
// cluster of short options, whatever follows each letter ("-f/etc/x").
std::vector<std::string_view> path_candidates(std::string_view w) {
  std::vector<std::string_view> out;
  if (w.empty()) return out;
  if (w.front() != '-') out.push_back(w);
  if (auto eq = w.find('='); eq != std::string_view::npos) out.push_back(w.substr(eq + 1));
  if (w.size() > 2 && w[0] == '-' && w[1] != '-')
    for (std::size_t k = 2; k < w.size(); ++k)
      if (w.substr(k) != "/") out.push_back(w.substr(k));  // "-d/" is a delimiter, not the root
  return out;
}

// Programs that open no file named by their arguments.
bool reads_no_paths(std::string_view name) {
  return is_word_in(name, {"echo", "tr", "pwd", "true", "false", "uname", "whoami", "id", "which", "type", "date",
                           "ps", "ver", "vol", "Get-Date", "Get-Location"});
}

// The first unquoted glob character of a word, as far as the word's text tells.
std::size_t first_glob_char(std::string_view w) { return w.find_first_of("*?["); }

// A word the shell expands into file names could turn into an option when its expansion may
// start with "-": the pattern starts with a glob character, or is itself an option whose name
// (the part before "=") holds one. A file named "-delete" makes `find data -delet?` delete.
bool glob_could_be_option(std::string_view w) {
  std::size_t g = first_glob_char(w);
  if (g == std::string_view::npos) return false;
  if (g == 0) return true;
  return w.front() == '-' && w.substr(0, g).find('=') == std::string_view::npos;
}

// The names a glob word expands to in the folder (capped); nullopt when there are too many to judge.
std::optional<std::vector<std::string>> glob_matches(std::string_view w, const Place& place) {
  constexpr std::size_t MAX_MATCHES = 4096;
  const fs::path base = fs::path(**place.root) / place.cwd;
  std::string escaped;
  for (char c : base.string()) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string pattern = escaped + "/" + std::string(w);
  glob_t g{};
  std::optional<std::vector<std::string>> out;
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc == 0 || rc == GLOB_NOMATCH) {
    if (g.gl_pathc <= MAX_MATCHES) {
      out.emplace();
      const std::size_t skip = base.string().size() + 1;
      for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        std::string m = g.gl_pathv[i];
        out->push_back(m.size() >= skip ? m.substr(skip) : m);
      }
    }
  }
  ::globfree(&g);
  return out;
}

std::optional<std::string> path_rule(const Words& words, const std::vector<bool>& globs, const Place& place) {
  if (reads_no_paths(words.front())) return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool glob = i < globs.size() && globs[i];
    for (std::string_view c : path_candidates(w)) {
      if (leads_outside(c, place))
        return "BLOCKED: The argument '" + w + "' names a path outside the project; reading it needs approval.";
    }
    if (glob && place.root && *place.root) {
      if (!w.empty() && w.front() == '/')
        return "BLOCKED: The argument '" + w + "' names a path outside the project; reading it needs approval.";
      auto matches = glob_matches(w, place);
      if (!matches) return "BLOCKED: The argument '" + w + "' matches too many files to judge.";
      for (const auto& m : *matches)
        if (leads_outside(m, place))
          return "BLOCKED: The argument '" + w + "' matches '" + m + "', which leads outside the project.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> glob_rule(const Words& words, const std::vector<bool>& globs) {
  for (std::size_t i = 1; i < words.size() && i < globs.size(); ++i) {
    if (globs[i] && glob_could_be_option(words[i]))
      return "BLOCKED: The word '" + words[i] +
             "' could expand to a file name that starts with '-' and be taken as an option; quote it, or "
             "start it with './' (for example './*.py').";
  }
  return std::nullopt;
}

// Following links while recursing reads wherever a link in the project leads: allowed only when
// no link in the project leads out.
std::optional<std::string> link_rule(const Words& words, const Place& place) {
  auto option = link_following_option(words);
  if (!option) return std::nullopt;
  const bool have_root = place.root && *place.root && !(*place.root)->empty();
  if (have_root && !place.outward_link) place.outward_link = project_holds_outward_link(**place.root);
  if (have_root && !*place.outward_link) return std::nullopt;
  return "BLOCKED: The option '" + *option + "' makes '" + words.front() + "' follow links while it recurses, and " +
         (have_root ? "the project holds a link leading out of it" : "no project is known to judge its links") +
         "; reading through them needs approval.";
}

std::optional<std::string> find_rule(const Words& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (is_word_in(words[i], {"-delete", "-fprint", "-fprint0", "-fprintf", "-fls", "-ok", "-okdir", "-files0-from"}))
      return option_not_allowed(words[i], "find");
  }
  return std::nullopt;
}

std::optional<std::string> sort_rule(const Words& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--") break;
    if (long_option(w, "--output") || cluster_sets(w, 'o', "kStT")) return option_not_allowed("-o", "sort");
    if (long_option(w, "--compress-program")) return option_not_allowed("--compress-program", "sort");
    if (long_option(w, "--files0-from")) return option_not_allowed("--files0-from", "sort");
  }
  return std::nullopt;
}

// uniq [OPTION]... [INPUT [OUTPUT]]: a second file name is written.
std::optional<std::string> uniq_rule(const Words& words) {
  int files = 0;
  bool options_over = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (!options_over && w == "--") {
      options_over = true;
      continue;
    }
    if (!options_over && w.size() > 1 && w[0] == '-') {
      if (w == "-f" || w == "-s" || w == "-w") ++i;  // their value is the next word
      continue;
    }
    ++files;
  }
  if (files >= 2) return "BLOCKED: Writing an output file is not allowed for the 'uniq' command.";
  return std::nullopt;
}

std::optional<std::string> tree_rule(const Words& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (long_option(w, "--output") || (is_short_cluster(w) && w.find('o') != std::string::npos))
      return option_not_allowed("-o", "tree");
  }
  return std::nullopt;
}

// A folder git would take a repository from that is not the project's own: a ".git" entry (a
// folder, or a file pointing anywhere) or the makings of a bare repository, in the folder or any
// folder between it and the project root. Its configuration could name programs to run.
std::optional<std::string> foreign_repository(const std::string& folder_real, const std::string& root_real) {
  std::string dir = folder_real;
  while (inside_folder(dir, root_real) && dir != root_real) {
    struct stat st {};
    const bool git_entry = ::lstat((dir + "/.git").c_str(), &st) == 0;
    const bool bare = ::lstat((dir + "/HEAD").c_str(), &st) == 0 && ::stat((dir + "/objects").c_str(), &st) == 0 &&
                      S_ISDIR(st.st_mode) && ::stat((dir + "/refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (git_entry || bare) return dir.substr(root_real.size() + 1);
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir = dir.substr(0, slash);
  }
  return std::nullopt;
}

std::optional<std::string> git_rule(const Words& words, const Place& place) {
  auto blocked = [](std::string_view option) { return option_not_allowed(option, "git"); };
  const bool have_root = place.root && *place.root && !(*place.root)->empty();
  std::string folder = place.cwd;  // where git starts, relative to the root
  std::optional<std::string> git_dir;
  std::size_t i = 1;
  // Global options before the sub-command.
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    const auto& w = words[i];
    if (w == "-c" || w.starts_with("-c")) return blocked("-c");
    if (long_option(w, "--config-env")) return blocked("--config-env");
    if (long_option(w, "--exec-path")) return blocked("--exec-path");
    std::optional<std::string> value;
    if (w == "-C" || w == "--git-dir" || w == "--work-tree") {
      if (i + 1 >= words.size()) return std::nullopt;  // git refuses it
      value = words[++i];
    } else if (w.starts_with("--git-dir=") || w.starts_with("--work-tree=")) {
      value = w.substr(w.find('=') + 1);
    } else if (long_option(w, "--git-dir") || long_option(w, "--work-tree")) {
      return blocked(w.substr(0, w.find('=')));
    }
    if (!value) continue;
    // The folder is judged like any path the command reads, then as the repository git would use.
    Place at{place.root, folder};
    if (leads_outside(*value, at))
      return "BLOCKED: The folder '" + *value + "' given to git is outside the project; it needs approval.";
    auto relative = lexical_relative(folder, *value);
    if (!relative) return "BLOCKED: The folder '" + *value + "' given to git is outside the project; it needs approval.";
    if (w.starts_with("--git-dir"))
      git_dir = *relative;
    else if (w == "-C")
      folder = *relative;
  }
  if (have_root) {
    const std::string root_real = real_path_of(**place.root);
    if (git_dir) {
      // Only the project's own repository may be named explicitly.
      if (real_path_of(fs::path(root_real) / *git_dir) != real_path_of(fs::path(root_real) / ".git"))
        return "BLOCKED: git may use only the project's own repository here; '--git-dir' needs approval.";
    } else if (auto nested = foreign_repository(real_path_of(fs::path(root_real) / folder), root_real)) {
      return "BLOCKED: The folder '" + *nested +
             "' holds a git repository other than the project's, whose settings could run programs; git there "
             "needs approval.";
    }
  } else if (git_dir) {
    return blocked("--git-dir");
  }
  if (i >= words.size()) return std::nullopt;
  const std::string& sub = words[i];
  Words args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  std::vector<std::string> positionals;
  for (const auto& w : args)
    if (!w.starts_with("-")) positionals.push_back(w);

  // Options of any sub-command that run programs or write files ("--exec" is ls-remote's hidden
  // spelling of "--upload-pack").
  if (auto r = risky_option(args, 0, {.longs = {"--upload-pack", "--receive-pack", "--exec", "--output",
                                                "--open-files-in-pager", "--web"}},
                            "git"))
    return r;
  if (sub == "grep") {
    if (auto r = risky_option(args, 0, {.shorts = "O", .short_values = "efABCm"}, "git")) return r;
  } else if (sub == "ls-remote") {
    if (auto r = risky_option(args, 0, {.shorts = "u", .short_values = "o"}, "git")) return r;
  } else if (sub == "help") {
    if (auto r = risky_option(args, 0, {.shorts = "w"}, "git")) return r;
  }
  auto any_listing = [&](std::initializer_list<std::string_view> listing) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& w) {
      return std::any_of(listing.begin(), listing.end(), [&](std::string_view l) {
        return w == l || (l.starts_with("--") && long_option(w, l, l.size() - 2));
      });
    });
  };
  if (sub == "branch" || sub == "tag") {
    const bool is_branch = sub == "branch";
    // Letters that delete, rename, copy, force, annotate, sign or move upstreams.
    const std::string_view letters = is_branch ? "dDmMcCfut" : "dfasumFe";
    for (const auto& w : args) {
      if (w.starts_with("--")) {
        for (std::string_view o : {"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--unset-upstream",
                                   "--edit-description", "--track", "--no-track", "--create-reflog", "--annotate",
                                   "--sign", "--local-user", "--message", "--file", "--edit"})
          if (long_option(w, o)) return blocked(std::string(o));
      } else if (is_short_cluster(w)) {
        for (char c : w.substr(1))
          if (letters.find(c) != std::string_view::npos) return blocked(std::string("-") + c);
      }
    }
    // A name without a listing option creates a branch or tag.
    if (!positionals.empty() &&
        !any_listing({"-l", "--list", "--contains", "--no-contains", "--merged", "--no-merged", "--points-at"}))
      return "BLOCKED: Creating a " + sub + " is not allowed for the 'git' command.";
  }
  if (sub == "remote" && !positionals.empty() && positionals.front() != "show" && positionals.front() != "get-url")
    return "BLOCKED: The 'remote " + positionals.front() + "' form is not allowed for the 'git' command.";
  if (sub == "reflog" && !positionals.empty() && is_word_in(positionals.front(), {"expire", "delete", "drop"}))
    return "BLOCKED: The 'reflog " + positionals.front() + "' form is not allowed for the 'git' command.";
  if (sub == "config") {
    for (const auto& w : args)
      for (std::string_view o : {"--add", "--unset", "--unset-all", "--replace-all", "--rename-section",
                                 "--remove-section", "--edit"})
        if (long_option(w, o) || w == "-e") return blocked(w);
    if (!any_listing({"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l"}))
      return "BLOCKED: Setting a value is not allowed for the 'git' command.";
  }
  return std::nullopt;
}

// npx fetches and runs any package it does not find in the project.
std::optional<std::string> npx_rule(const Words& words, const std::optional<fs::path>& project_root) {
  std::string package = words.size() > 1 ? words[1] : std::string();
  bool plain = !package.empty() && std::all_of(package.begin(), package.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  }) && package != "." && package != "..";
  if (plain && project_root) {
    std::error_code ec;
    if (fs::exists(*project_root / "node_modules" / ".bin" / package, ec)) return std::nullopt;
  }
  return "BLOCKED: The package '" + package + "' is not installed in the project, so 'npx' may not fetch and run it.";
}

std::string lower_name(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view suffix : {".exe", ".cmd", ".bat"})
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

// The test runners, linters and build tools the patterns admit run the project's own code by
// design; these are their options that run a program or code given on the command line, or write
// or delete outside what they are for.
std::optional<std::string> runner_rule(const Words& words) {
  std::string name = lower_name(words.front());
  std::size_t from = 1;
  // "python -m pytest …" is pytest.
  if ((name.starts_with("python") || name == "py") && words.size() > 2 && words[1] == "-m") {
    name = words[2];
    from = 3;
  }
  if (name == "make") return risky_option(words, from, {.longs = {"--eval"}, .shorts = "E", .short_values = "CfIjlOoW"}, name);
  if (name == "prove") return risky_option(words, from, {.longs = {"--exec"}, .shorts = "e", .short_values = "IMPa"}, name);
  if (name == "ctest")
    return risky_option(words, from, {.longs = {"--build-and-test", "--test-command", "--script"}, .shorts = "S",
                                      .short_values = "RELIjTMDCO"}, name);
  if (name == "go") return risky_option(words, from, {.whole = {"-exec", "-toolexec", "-vettool"}}, name);
  if (name == "cargo") return risky_option(words, from, {.longs = {"--config"}}, name);
  if (name == "tox") return risky_option(words, from, {.longs = {"--override", "--installpkg"}, .shorts = "x"}, name);
  if (name == "npm" || name == "yarn" || name == "pnpm")
    return risky_option(words, from, {.longs = {"--script-shell", "--node-options", "--userconfig", "--globalconfig"}},
                        name);
  if (name == "pytest" || name == "py.test") return risky_option(words, from, {.longs = {"--basetemp"}}, name);
  if (name == "psql")
    return risky_option(words, from, {.longs = {"--command", "--output", "--log-file"}, .shorts = "coL",
                                      .short_values = "dfhpUvP"}, name);
  return std::nullopt;
}

std::optional<std::string> program_rule(const Words& words, const Place& place) {
  static const std::optional<fs::path> no_root;
  const std::optional<fs::path>& project_root = place.root ? *place.root : no_root;
  const std::string& name = words.front();
  if (auto r = link_rule(words, place)) return r;
  if (name == "find") return find_rule(words);
  if (name == "sort") return sort_rule(words);
  if (name == "uniq") return uniq_rule(words);
  if (name == "tree") return tree_rule(words);
  if (name == "rg") return risky_option(words, 1, {.longs = {"--pre", "--hostname-bin"}}, "rg");
  if (name == "file")
    return risky_option(words, 1, {.longs = {"--compile", "--files-from"}, .shorts = "Cf", .short_values = "eFmP"}, "file");
  if (name == "sed") return sed_rule(words, place);
  if (name == "less") return risky_option(words, 1, {.longs = {"--log-file", "--LOG-FILE"}, .shorts = "oO",
                                                     .short_values = "bhjkpPtTxyz#"}, "less");
  if (name == "wc" || name == "du") return risky_option(words, 1, {.longs = {"--files0-from"}}, name);
  // Setting the clock, or reading dates from a file: plain "date" is all that is needed.
  if (name == "date" && words.size() > 1) return "BLOCKED: Command `date` with arguments is not authorised.";
  // BSD-style "e" shows every process's environment, secrets included.
  if (name == "ps")
    for (std::size_t i = 1; i < words.size(); ++i)
      if (!words[i].starts_with("-") && words[i].find('e') != std::string::npos)
        return "BLOCKED: Showing process environments ('e') is not allowed for the 'ps' command.";
  const std::string lower = lower_name(name);
  // "perl -c" still runs the file's BEGIN and CHECK blocks.
  if (lower == "perl") return "BLOCKED: 'perl -c' runs code from the file (BEGIN blocks); it needs approval.";
  if (lower == "git") return git_rule(words, place);
  if (lower == "npx") return npx_rule(words, project_root);
  return runner_rule(words);
}

// The segment `cd` folder: one argument, inside the project. The folder then holds for the
// segments after it.
std::optional<std::string> cd_rule(const Words& words, const std::vector<bool>& globs, Place& place) {
  if (words.size() != 2 || words[1] == "-" || (globs.size() > 1 && globs[1]))
    return std::string("BLOCKED: 'cd' needs one folder inside the project.");
  if (leads_outside(words[1], place))
    return "BLOCKED: The folder '" + words[1] + "' is outside the project; changing to it needs approval.";
  auto relative = lexical_relative(place.cwd, words[1]);
  if (!relative) return "BLOCKED: The folder '" + words[1] + "' is outside the project; changing to it needs approval.";
  if (place.root && *place.root && !(*place.root)->empty()) {
    // Where the shell really is: links resolved, so that ".." afterwards means what the kernel does.
    const std::string root_real = real_path_of(**place.root);
    const std::string real = real_path_of(fs::path(root_real) / *relative);
    place.cwd = real.size() > root_real.size() ? real.substr(root_real.size() + 1) : std::string();
  } else {
    place.cwd = *relative;
  }
  return std::nullopt;
}

// Step 9 for one segment: the find and sed bans, the allow-listed words, the patterns. With a
// `place` (the words as the shell passes them), a segment they let pass then meets the rules
// above as well: risky options, glob words, paths outside the project, and folders.
std::optional<std::string> judge_segment(const Words& words, Place* place, const std::vector<bool>& globs = {}) {
  const std::string& name = words.front();
  if (name == "find" && std::any_of(words.begin(), words.end(),
                                    [](const std::string& w) { return w == "-exec" || w == "-execdir"; }))
    return std::string(FIND_BLOCKED);
  if (name == "sed" && sed_in_place(words)) return std::string(SED_BLOCKED);
  if (!is_allowed_shell_command(name) && !first_matching_shell_pattern(join_words(words))) {
    // Split at blanks only, a runner's words may still hold the shell's own syntax ("pytest;"):
    // what the shell will run is judged from its own reading below.
    const std::string text = join_words(words);
    const auto special = text.find_first_of(";&|$()<>`");
    if (!place && special != std::string::npos) {
      const std::string before = pytext::py_strip(text.substr(0, special));
      if (!before.empty() && first_matching_shell_pattern(before)) return std::nullopt;
    }
    return not_authorised(name);
  }
  if (!place) return std::nullopt;
  if (auto r = glob_rule(words, globs)) return r;
  if (name == "cd") return cd_rule(words, globs, *place);
  if (auto r = program_rule(words, *place)) return r;
  return path_rule(words, globs, *place);
}

// A configured command, trimmed; none, false, zero and empty values are the empty text.
std::string configured_command(const Json& config, std::string_view section, std::string_view key) {
  auto s = config.find(section);
  if (s == config.end()) return {};
  if (!s->is_object())
    throw std::invalid_argument("The '" + std::string(section) + "' section of the project configuration is not a map");
  auto v = s->find(key);
  if (v == s->end() || !pyjson::py_truthy(*v)) return {};
  if (!v->is_string())
    throw std::invalid_argument("The '" + std::string(section) + "." + std::string(key) +
                                "' command of the project configuration is not text");
  return pytext::py_strip(v->get<std::string>());
}

// The configured test command passes with plain arguments after it, never with further commands.
bool passes_as_test_command(const std::string& command, const std::string& test_command) {
  if (test_command.empty() || !command.starts_with(test_command)) return false;
  std::string_view rest = std::string_view(command).substr(test_command.size());
  if (rest.empty()) return true;
  if (rest.front() != ' ' && rest.front() != '\t') return false;
  ShellScan scan = scan_as_shell(rest);
  return scan.judged && scan.segments.size() <= 1 && rest.find('\n') == std::string_view::npos &&
         rest.find_first_of(";&|") == std::string_view::npos;
}

}  // namespace

PolicyVerdict is_command_blocked(std::optional<std::string_view> command_in, const Json& project_config,
                                 const std::optional<fs::path>& project_root) {
  // 1. Configuration.
  static const Json empty_config = Json::object();
  const Json* config = &empty_config;
  if (project_config.is_object()) {
    if (!project_config.empty()) config = &project_config;
  } else if (pyjson::py_truthy(project_config)) {
    throw std::invalid_argument("The project configuration must be a map, not " + pyjson::py_type_name(project_config));
  }

  // 2. Empty command.
  const std::string command = pytext::py_strip(command_in.value_or(std::string_view()));
  if (command.empty()) return {};

  // 3. Words; the tools refuse what cannot be split before they ask.
  Words words;
  try {
    words = split_command_words(command);
  } catch (const ShellSplitError&) {
    return {};
  }

  // 4. Output redirection anywhere, quoted or not.
  if (command.find('>') != std::string::npos) return {true, std::string(REDIRECTION_BLOCKED)};

  // 5-7. The project's own commands.
  const std::string lint_check = configured_command(*config, "linting", "check");
  const std::string lint_fix = configured_command(*config, "linting", "fix");
  if ((!lint_check.empty() && command == lint_check) || (!lint_fix.empty() && command == lint_fix)) return {};
  const std::string test_command = configured_command(*config, "testing", "command");
  if (passes_as_test_command(command, test_command)) {
    // The arguments added to it are judged like any other: no globs that become options, no paths
    // out of the project.
    ShellScan added = scan_as_shell(std::string_view(command).substr(test_command.size()));
    if (added.judged && !added.segments.empty()) {
      Words with_name = added.segments.front();
      std::vector<bool> globs = added.globbed.front();
      with_name.insert(with_name.begin(), "test");
      globs.insert(globs.begin(), false);
      Place place{&project_root, ""};
      if (auto r = glob_rule(with_name, globs)) return {true, std::move(*r)};
      if (auto r = path_rule(with_name, globs, place)) return {true, std::move(*r)};
      // Nor options that make the runner run something else ("make test --eval=…").
      ShellScan own = scan_as_shell(test_command);
      if (own.judged && own.segments.size() == 1) {
        Words full = own.segments.front();
        full.insert(full.end(), added.segments.front().begin(), added.segments.front().end());
        if (auto r = program_rule(full, place)) return {true, std::move(*r)};
      }
    }
    return {};
  }
  const std::string build = configured_command(*config, "building", "command");
  if (!build.empty() && command == build) return {};

  // 8-9. Segments at the separator words.
  for (const auto& segment : segments_of(words))
    if (auto refusal = judge_segment(segment, nullptr)) return {true, std::move(*refusal)};

  // The same judgement over what the shell itself will run: operators glued to words and line
  // breaks split commands there too, what cannot be seen through needs consent, and allow-listed
  // programs must not be told to run others or write files.
  ShellScan scan = scan_as_shell(command);
  if (!scan.judged) return {true, std::string(SHELL_SYNTAX_BLOCKED)};
  Place place{&project_root, ""};
  for (std::size_t i = 0; i < scan.segments.size(); ++i)
    if (auto refusal = judge_segment(scan.segments[i], &place, scan.globbed[i])) return {true, std::move(*refusal)};
  return {};
}

}  // namespace zembra::ai::tools
