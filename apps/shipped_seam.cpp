// The shipped programs' side of the test seam: nothing is read, nothing is set.
#include "test_seam.hpp"

namespace collision_app {

void apply_test_seam() {}

}  // namespace collision_app
