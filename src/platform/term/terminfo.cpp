#include "platform/term/terminfo.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

// libtinfo's low-level entry points, declared here instead of <term.h>: that header defines a
// macro for every capability name (`lines`, `columns`, ...), which would leak into the other
// sources compiled in the same combined unit. The entry type stays opaque.
extern "C" {
struct TerminfoEntryOpaque;
int setupterm(const char* term, int filedes, int* errret);
char* tigetstr(const char* capname);
TerminfoEntryOpaque* set_curterm(TerminfoEntryOpaque* entry);
int del_curterm(TerminfoEntryOpaque* entry);
}

namespace term {

std::string cursor_addressing_problem() {
  constexpr std::string_view kNeeds = "zembra needs a terminal with cursor addressing";
  const char* env = std::getenv("TERM");
  const std::string name = env ? env : "";
  if (name.empty()) return std::string(kNeeds) + ", and TERM is not set.";
  const std::string refused = std::string(kNeeds) + "; TERM=" + name + " has none.";
  if (name == "dumb") return refused;

  int status = 0;
  // With a status pointer, setupterm reports instead of printing; 1 means the entry was loaded.
  if (setupterm(name.c_str(), STDOUT_FILENO, &status) != 0 || status != 1) return {};
  const char* cup = tigetstr("cup");
  // Null: the entry lacks it; (char*)-1: not a string capability (a broken entry).
  const bool has_cup = cup != nullptr && cup != reinterpret_cast<const char*>(-1) && *cup != '\0';
  if (TerminfoEntryOpaque* entry = set_curterm(nullptr)) del_curterm(entry);
  return has_cup ? std::string() : refused;
}

}  // namespace term
