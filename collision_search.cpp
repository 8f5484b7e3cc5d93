// Reference walk: prints each new record of how many reduced fractions i/j round to one binary32 quotient.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

// Tests build the same walk at a smaller bound; the real run uses the default.
#ifndef COLLISION_SEARCH_LIMIT
#define COLLISION_SEARCH_LIMIT 100000
#endif

std::map<float, int> A;

// A lost record line would make the output silently wrong, so a failed write ends the run.
[[noreturn]] static void fail_write(int error) {
  std::fprintf(stderr, "collision_search: cannot write standard output: %s\n", std::strerror(error));
  std::exit(1);
}

int main(int argc, char** argv) {
  // The walk takes no options, and a mistyped one must not start hours of walking.
  if (argc > 1) {
    std::fprintf(stderr,
                 "collision_search: unexpected argument '%s': the reference walk takes no arguments (collision_sweep "
                 "--help lists the options of the sweep)\n",
                 argv[1]);
    return 2;
  }
  const int limit = COLLISION_SEARCH_LIMIT;
  int record = 2;
  for (int i = 1; i <= limit; ++i) {
    for (int j = 1; j <= limit; ++j) {
      int m = i;
      int n = j;
      while (n != 0) {
        int t = m % n;
        m = n;
        n = t;
      }
      int g = m;
      if (g != 1) continue;
      float q = (float)i / (float)j;
      int count = ++A[q];
      if (count > record) {
        record = count;
        if (std::printf("%d ", record) < 0) fail_write(errno);
        if (std::printf("%d %d\n", i, j) < 0) fail_write(errno);
      }
    }
  }
  // Output is buffered, so a full disk or closed descriptor often shows only here.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail_write(errno);
  return 0;
}
