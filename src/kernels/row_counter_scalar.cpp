// The row counter for any processor: one column at a time.
#include "kernels/slice_walk.hpp"

namespace collision::detail {
namespace {

struct scalar_rows {
  template <const format_layout& F, class Counter>
  [[gnu::always_inline]] static void count(const row_span& row, slice_cells<Counter>& slice) noexcept {
    count_row_scalar<F>(row, slice);
  }
};

}  // namespace

slice_outcome scalar_isa::sweep_slice(const slice_task& s, const sweep_context& context, void* counters,
                                      int counter_bytes) {
  return sweep_slice_with<scalar_rows>(s, context, counters, counter_bytes);
}

}  // namespace collision::detail
