// Whether the terminal named by TERM can show the full-screen application, asked of the terminfo
// database before anything is drawn.
#pragma once

#include <string>

namespace term {

// Empty when the terminal can move its cursor to any cell (terminfo's `cup`); otherwise one line
// for the user that names TERM. TERM unset, empty or "dumb", and a terminal the database knows
// without `cup`, are refused; a terminal the database does not know is given the benefit of the
// doubt, as before this check existed.
std::string cursor_addressing_problem();

}  // namespace term
