// Test helper: a fraction as "i/j", the way the summary writes it and failure messages show it.
#pragma once

#include <string>

#include "collision/sweep.hpp"

namespace collision_test {

inline std::string fraction_text(const collision::fraction& f) {
  return std::to_string(f.numerator) + "/" + std::to_string(f.denominator);
}

}  // namespace collision_test
