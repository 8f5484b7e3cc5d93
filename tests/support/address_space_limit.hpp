// Test helper, shared by the suites that run a program under `prlimit --as`: whether this build can.
#pragma once

namespace collision_test {

// An address-space limit cannot work under AddressSanitizer or ThreadSanitizer: they reserve
// terabytes of shadow memory at start-up, so the program would fail before main.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool address_space_limit_works = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool address_space_limit_works = false;
#else
inline constexpr bool address_space_limit_works = true;
#endif
#else
inline constexpr bool address_space_limit_works = true;
#endif

inline constexpr const char* prlimit_path = "/usr/bin/prlimit";

}  // namespace collision_test
