// The slice sweeper built for portable C++, for any processor.

#include <cmath>
#include <cstring>


#include "format_rounding.hpp"
#include "slice_task.hpp"
#include "slice_sweeper.hpp"

namespace collision::detail::scalar_isa {
#include "slice_sweeper.inl"
}  // namespace collision::detail::scalar_isa
