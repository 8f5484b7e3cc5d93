// The census of the counts: the per-thread tallies, their merge, and the text of the histogram and profile files.
#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <string>

#include "census/census_tally.hpp"
#include "kernels/slice_sweeper.hpp"

namespace collision {

int stretch_shift(number_format format) noexcept { return info(format).precision - 1 - stretch_bits; }

std::string decimal_text(std::uint32_t key, number_format format) {
  char text[64];
  const double value = key_value(key, format);
  // A binary32 value is a float, and its shortest float form is what a reader of that type
  // expects; the other formats have no C++ type, and a double holds each of their values exactly.
  const auto end = format == number_format::binary32
                       ? std::to_chars(text, text + sizeof text, static_cast<float>(value)).ptr
                       : std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

namespace {

void append_number(std::string& text, std::uint64_t number) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

std::string header_start(number_format format, std::uint32_t limit) {
  return "# format " + std::string(info(format).name) + ", limit " + std::to_string(limit);
}

}  // namespace

std::string histogram_text(const value_census& census, number_format format, std::uint32_t limit) {
  std::uint64_t values = 0;
  std::uint64_t fractions = 0;
  for (const count_frequency& f : census.histogram) {
    values += f.values;
    fractions += f.count * f.values;
  }
  std::string text = header_start(format, limit) +
                     "; columns: k, values holding exactly k reduced fractions; in all " + std::to_string(values) +
                     " values, " + std::to_string(fractions) + " fractions\n";
  for (const count_frequency& f : census.histogram) {
    append_number(text, f.count);
    text += '\t';
    append_number(text, f.values);
    text += '\n';
  }
  return text;
}

std::string profile_text(const value_census& census, number_format format, std::uint32_t limit) {
  std::string text = header_start(format, limit) + ", " + std::to_string(1 << stretch_bits) +
                     " stretches per binade; columns: first value, last value, reduced fractions, values, "
                     "highest count\n";
  for (const stretch_figures& s : census.profile) {
    text += decimal_text(s.key_first, format);
    text += '\t';
    text += decimal_text(s.key_last, format);
    for (const std::uint64_t number : {s.fractions, s.values, s.highest_count}) {
      text += '\t';
      append_number(text, number);
    }
    text += '\n';
  }
  return text;
}

namespace detail {

census_tally::census_tally(number_format format, std::uint32_t key_first, std::uint32_t key_last)
    : format_(format),
      shift_(stretch_shift(format)),
      key_first_(key_first),
      key_last_(key_last),
      stretches_((key_last >> shift_) - (key_first >> shift_) + 1) {}

census_tally census_tally::for_run(number_format format, std::uint32_t limit) {
  return census_tally(format, nearest_key(1, limit, format), nearest_key(limit, 1, format));
}

template <class Counter>
void census_tally::add_cells(const Counter* cells, std::uint32_t cell_count, std::uint32_t key_first) {
  std::uint32_t c = 0;
  while (c < cell_count) {
    // The cells up to the end of the stretch of key_first + c, or of the slice.
    const std::uint32_t key = key_first + c;
    const std::uint64_t stretch_end = ((std::uint64_t{key >> shift_} + 1) << shift_) - key;
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(cell_count, c + stretch_end));
    std::uint64_t fractions = 0;
    std::uint64_t values = 0;
    Counter highest = 0;
    for (std::uint32_t x = c; x < end; ++x) {
      fractions += cells[x];
      values += cells[x] != 0;
      highest = cells[x] > highest ? cells[x] : highest;
    }
    stretch_tally& stretch = stretches_[(key >> shift_) - (key_first_ >> shift_)];
    stretch.fractions += fractions;
    stretch.values += values;
    stretch.highest_count = std::max<std::uint64_t>(stretch.highest_count, highest);

    if (highest >= values_by_count_.size()) {
      values_by_count_.resize(std::min<std::uint64_t>(std::uint64_t{highest} + 1, dense_counts));
    }
    if (highest < values_by_count_.size()) {
      for (std::uint32_t x = c; x < end; ++x) ++values_by_count_[cells[x]];
    } else {
      for (std::uint32_t x = c; x < end; ++x) {
        if (cells[x] < dense_counts) {
          ++values_by_count_[cells[x]];
        } else {
          ++values_by_large_count_[cells[x]];
        }
      }
    }
    c = end;
  }
}

void census_tally::add_slice(const void* cells, int counter_bytes, std::uint32_t cell_count,
                             std::uint32_t key_first) {
  switch (counter_bytes) {
    case 2: add_cells(static_cast<const std::uint16_t*>(cells), cell_count, key_first); break;
    case 4: add_cells(static_cast<const std::uint32_t*>(cells), cell_count, key_first); break;
    default: add_cells(static_cast<const std::uint64_t*>(cells), cell_count, key_first); break;
  }
}

void census_tally::merge(const census_tally& other) {
  if (other.format_ != format_ || other.key_first_ != key_first_ || other.key_last_ != key_last_) {
    throw std::invalid_argument("census tallies of other keys cannot be merged");
  }
  if (other.values_by_count_.size() > values_by_count_.size()) values_by_count_.resize(other.values_by_count_.size());
  for (std::size_t k = 1; k < other.values_by_count_.size(); ++k) values_by_count_[k] += other.values_by_count_[k];
  for (const auto& [count, values] : other.values_by_large_count_) values_by_large_count_[count] += values;
  for (std::size_t s = 0; s < stretches_.size(); ++s) {
    stretches_[s].fractions += other.stretches_[s].fractions;
    stretches_[s].values += other.stretches_[s].values;
    stretches_[s].highest_count = std::max(stretches_[s].highest_count, other.stretches_[s].highest_count);
  }
  out_of_memory_ = out_of_memory_ || other.out_of_memory_;
}

value_census census_tally::census() const {
  value_census census;
  for (std::size_t k = 1; k < values_by_count_.size(); ++k) {
    if (values_by_count_[k] != 0) census.histogram.push_back({k, values_by_count_[k]});
  }
  for (const auto& [count, values] : values_by_large_count_) census.histogram.push_back({count, values});

  census.profile.reserve(stretches_.size());
  const std::uint32_t base = key_first_ >> shift_;
  for (std::size_t s = 0; s < stretches_.size(); ++s) {
    const std::uint64_t stretch = base + s;
    const std::uint32_t key_first = static_cast<std::uint32_t>(std::max<std::uint64_t>(key_first_, stretch << shift_));
    const std::uint32_t key_last =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(key_last_, ((stretch + 1) << shift_) - 1));
    census.profile.push_back(
        {key_first, key_last, stretches_[s].fractions, stretches_[s].values, stretches_[s].highest_count});
  }
  return census;
}

}  // namespace detail
}  // namespace collision
