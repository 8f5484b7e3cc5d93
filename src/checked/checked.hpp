// COLLISION_ASSERT: the preconditions the exactness arguments rely on, checked at run time in the
// checked build (cmake -DCOLLISION_CHECKED=ON) and compiled out otherwise.
//
// The failure is out of line, so that the kernels, built for other instruction sets, carry no
// inline copy of anything the linker could share. Checked or not, the condition has no effect
// on what the program computes: unchecked, it is not even evaluated.
#pragma once

namespace collision::detail {

// Says which condition failed, and where, on standard error, and aborts.
[[noreturn]] void checked_assertion_failed(const char* condition, const char* file, int line) noexcept;

}  // namespace collision::detail

#if defined(COLLISION_CHECKED)
#define COLLISION_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::collision::detail::checked_assertion_failed(#condition, __FILE__, __LINE__))
#else
#define COLLISION_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
