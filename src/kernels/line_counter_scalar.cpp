// The line counter for any processor: one fraction at a time.
#include "kernels/entry_points.hpp"
#include "kernels/slice_walk-inl.hpp"

namespace collision::detail {
namespace {

struct scalar_lines {
  template <const format_layout& F, bool by_columns, class Counter>
  [[gnu::always_inline]] static void count(const line_span& line, slice_cells<Counter>& slice) noexcept {
    count_line_scalar<F, by_columns>(line, slice);
  }
};

}  // namespace

slice_outcome scalar_isa::sweep_slice(const planned_slice& s, const sweep_context& context, void* counters,
                                      int counter_bytes) {
  return sweep_slice_with<scalar_lines>(s, context, counters, counter_bytes);
}

}  // namespace collision::detail
