// Prints the lattice census's cost model at a bound: the sum of its pieces' estimated costs, and the prediction the programs warn with.
//
// Usage: census_model LIMIT [FORMAT]   (default binary32; ties to even)
// Prints "model_cpu_seconds predicted_cpu_seconds pieces": the model's nanoseconds of one thread
// over every piece, in seconds, and collision::predicted_census_cpu_seconds, that sum scaled to
// measured CPU time (bench/census_estimate.sh measures the scale).
#include <cstdio>
#include <cstdlib>

#include "census/lattice_census.hpp"
#include "collision/number_format.hpp"
#include "collision/value_census.hpp"
#include "formats/run_shape.hpp"

int main(int argc, char** argv) {
  using namespace collision;
  if (argc < 2) {
    std::fprintf(stderr, "usage: census_model LIMIT [FORMAT]\n");
    return 2;
  }
  const auto limit = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const std::optional<number_format> format = parse_format(argc > 2 ? argv[2] : "binary32");
  if (!format || limit < 1 || limit > info(*format).max_limit) {
    std::fprintf(stderr, "census_model: no such format or bound\n");
    return 2;
  }
  const detail::lattice_census census(detail::make_run_shape(*format, limit, true, rounding_direction::nearest_even));
  double model_nanoseconds = 0;
  for (const detail::census_piece& piece : census.pieces()) model_nanoseconds += piece.cost;
  std::printf("%.2f %.2f %zu\n", model_nanoseconds * 1e-9, predicted_census_cpu_seconds(*format, limit),
              census.pieces().size());
  return 0;
}
