// The failure of a checked-build assertion.
#include "checked/checked.hpp"

#include <cstdio>
#include <cstdlib>

namespace collision::detail {

void checked_assertion_failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "checked build: %s does not hold (%s:%d)\n", condition, file, line);
  std::abort();
}

}  // namespace collision::detail
