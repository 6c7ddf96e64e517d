/*
 * Walks chains of wrapped exceptions by rethrowing each link and asking the caught object for its
 * cause. The chain description, like the header's typed search, is a visitor passed to that one
 * walk.
 */
#include "foundation/exceptions.hpp"

#include <typeinfo>

#include <cxxabi.h>

namespace zembra {

namespace {

std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the text is copied into `name` before this; freeing
  // null after a failure does nothing.
  std::free(demangled);
  return name;
}

// The exception that `e` wraps, if any.
std::exception_ptr cause_of(const std::exception& e) {
  if (const auto* z = dynamic_cast<const ZembraError*>(&e); z && z->cause()) return z->cause();
  if (const auto* c = dynamic_cast<const CausedError*>(&e); c && c->cause()) return c->cause();
  if (const auto* n = dynamic_cast<const std::nested_exception*>(&e); n && n->nested_ptr()) return n->nested_ptr();
  return nullptr;
}

}  // namespace

bool any_in_chain(const std::exception_ptr& error, const std::function<bool(const std::exception&)>& visit) {
  std::exception_ptr current = error;
  // Bounded, in case a chain ever loops.
  for (int depth = 0; current && depth < 64; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      if (visit(e)) return true;
      // The exception being handled lives until its handler ends, so `e` outlasts this
      // reassignment. A null cause ends the loop.
      current = cause_of(e);
    } catch (...) {
      return false;  // not a std::exception (e.g. a cancellation): the chain ends here
    }
  }
  return false;
}

std::string error_message(const std::exception_ptr& error) {
  try {
    // `error` must not be null here, unlike in any_in_chain, which returns false for null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string describe_error_chain(const std::exception_ptr& error) {
  std::string out;
  any_in_chain(error, [&](const std::exception& e) {
    if (!out.empty()) out += " <- caused by: ";
    out += type_name(e);
    out += ": ";
    out += e.what();
    // Returning false keeps the walk going to the last cause.
    return false;
  });
  return out;
}

}  // namespace zembra
