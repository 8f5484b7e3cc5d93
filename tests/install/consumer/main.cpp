// Prints the record lines at bound 10000 through the installed library, as "count i j" lines.
#include <cstdio>

#include "collision/sweep.hpp"

int main() {
  collision::sweep_options options;
  options.limit = 10000;
  for (const collision::record_line& line : collision::run_sweep(options).records) {
    std::printf("%llu %u %u\n", static_cast<unsigned long long>(line.count), line.numerator, line.denominator);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
