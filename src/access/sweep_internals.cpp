// The out-of-line halves of the library's access to the progress meter and the record lines.
#include "access/sweep_internals.hpp"

#include "access/report_progress.hpp"

namespace collision {
namespace detail {

void report_progress(sweep_progress* progress, std::uint64_t work) noexcept {
  sweep_internals::add_done(*progress, work);
}

}  // namespace detail

record_line record_lines::operator[](std::size_t index) const noexcept {
  return detail::sweep_internals::line(*this, index);
}

std::optional<record_pairs> record_lines::pairs_in_place() const noexcept {
  return detail::sweep_internals::pairs_in_place(*this);
}

}  // namespace collision
