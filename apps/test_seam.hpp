// The programs' one hook for their tests: the shipped programs link shipped_seam.cpp, which does
// nothing; their test builds (not installed) link test_seam.cpp.
#pragma once

namespace collision_app {

// In a test build, reads the tests' settings from the environment into the library's test seam
// (run/test_seam.hpp); in the shipped programs, nothing.
void apply_test_seam();

}  // namespace collision_app
