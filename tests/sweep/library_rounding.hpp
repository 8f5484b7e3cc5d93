// The library's name for each rounding direction of the test oracle, for tests that run both.
#pragma once

#include "collision/number_format.hpp"
#include "format_oracle.hpp"

namespace collision_test {

// Kept apart from format_oracle.hpp, which knows nothing of the library it checks.
inline collision::rounding_direction library_rounding(oracle_rounding r) {
  switch (r) {
    case oracle_rounding::nearest_away: return collision::rounding_direction::nearest_away;
    case oracle_rounding::toward_zero: return collision::rounding_direction::toward_zero;
    case oracle_rounding::upward: return collision::rounding_direction::upward;
    case oracle_rounding::nearest_even: break;
  }
  return collision::rounding_direction::nearest_even;
}

}  // namespace collision_test
