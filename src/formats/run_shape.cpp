// Making the shape of a run: the one place its key range is worked out.
#include "formats/run_shape.hpp"

#include "checked/checked.hpp"

namespace collision::detail {

run_shape make_run_shape(number_format format, std::uint32_t limit, bool prunes, rounding_direction rounding) noexcept {
  const format_layout& layout = layout_of(format);
  COLLISION_ASSERT(limit >= 1 && limit <= layout.max_limit);
  return {format,
          layout,
          rounding,
          limit,
          {rounded_key(1, limit, format, rounding), rounded_key(limit, 1, format, rounding)},
          prunes};
}

}  // namespace collision::detail
