// The bytes of a census tally: written by one run or process, checked and read back by another.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "census/census_tally.hpp"

namespace collision::detail {
namespace {

// Every number is an unsigned LEB128 varint (7 bits a byte, low bits first, the top bit set on
// every byte but the last), so the small figures of most stretches and counts take a byte or two:
//   the magic "cens", the version (1);
//   the format's name: its length, then its characters;
//   key_first, key_last;
//   the stretches from key_first's to key_last's, their number, then for each: fractions,
//   values, highest count;
//   the counts held by some value, their number, then for each in ascending order: the count
//   less the count before it (the first less 0), and the values holding it.
// Nothing follows. The figures are checked as the walk makes them: every sum and maximum of the
// stretches agrees with the counts, so bytes that were changed are all but sure to be refused.
constexpr std::string_view magic = "cens";
constexpr std::uint64_t bytes_version = 1;

[[noreturn]] void refuse(const std::string& why) { throw census_bytes_invalid("census bytes: " + why); }

void put_varint(std::vector<std::uint8_t>& bytes, std::uint64_t number) {
  while (number >= 0x80) {
    bytes.push_back(static_cast<std::uint8_t>(number | 0x80));
    number >>= 7;
  }
  bytes.push_back(static_cast<std::uint8_t>(number));
}

class byte_reader {
 public:
  explicit byte_reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  std::uint64_t varint() {
    std::uint64_t number = 0;
    for (int shift = 0;; shift += 7) {
      if (at_ == bytes_.size()) refuse("they end early");
      const std::uint8_t byte = bytes_[at_++];
      // The tenth byte holds bit 63 alone.
      if (shift == 63 && byte > 1) refuse("a number exceeds 64 bits");
      number |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return number;
    }
  }
  std::uint8_t byte() {
    if (at_ == bytes_.size()) refuse("they end early");
    return bytes_[at_++];
  }
  bool at_end() const noexcept { return at_ == bytes_.size(); }
  // Where a sequence of items of at least one byte each could not fit in what is left.
  bool too_many(std::uint64_t items) const noexcept { return items > bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> census_tally::serialize() const {
  if (out_of_memory_) throw std::logic_error("an incomplete census has no bytes");
  std::vector<std::uint8_t> bytes(magic.begin(), magic.end());
  put_varint(bytes, bytes_version);
  const std::string_view name = info(format_).name;
  put_varint(bytes, name.size());
  bytes.insert(bytes.end(), name.begin(), name.end());
  put_varint(bytes, key_first_);
  put_varint(bytes, key_last_);
  put_varint(bytes, stretches_.size());
  for (const stretch_tally& s : stretches_) {
    put_varint(bytes, s.fractions);
    put_varint(bytes, s.values);
    put_varint(bytes, s.highest_count);
  }
  std::uint64_t counts_held = values_by_large_count_.size();
  for (std::size_t k = 1; k < values_by_count_.size(); ++k) counts_held += values_by_count_[k] != 0;
  put_varint(bytes, counts_held);
  std::uint64_t previous = 0;
  const auto put_count = [&](std::uint64_t count, std::uint64_t values) {
    put_varint(bytes, count - previous);
    put_varint(bytes, values);
    previous = count;
  };
  for (std::size_t k = 1; k < values_by_count_.size(); ++k) {
    if (values_by_count_[k] != 0) put_count(k, values_by_count_[k]);
  }
  for (const auto& [count, values] : values_by_large_count_) put_count(count, values);
  return bytes;
}

census_tally census_tally::deserialize(std::span<const std::uint8_t> bytes) {
  byte_reader in(bytes);
  for (const char c : magic) {
    if (in.byte() != static_cast<std::uint8_t>(c)) refuse("they are not a census tally");
  }
  if (const std::uint64_t version = in.varint(); version != bytes_version) {
    refuse("their version is " + std::to_string(version) + ", and this program reads version " +
                        std::to_string(bytes_version));
  }
  const std::uint64_t name_size = in.varint();
  if (name_size > 16) refuse("an unknown format");
  std::string name;
  for (std::uint64_t c = 0; c < name_size; ++c) name += static_cast<char>(in.byte());
  const std::optional<number_format> format = parse_format(name);
  if (!format) refuse("an unknown format");
  const std::uint64_t key_first = in.varint();
  const std::uint64_t key_last = in.varint();
  if (key_first > key_last || key_last > UINT32_MAX) refuse("impossible keys");
  const int shift = stretch_shift(*format);
  const std::uint64_t stretches = (key_last >> shift) - (key_first >> shift) + 1;
  if (in.varint() != stretches) refuse("another number of stretches than their keys have");
  // Checked before the profile is allocated: three bytes at least per stretch.
  if (in.too_many(3 * stretches)) refuse("they end early");
  census_tally tally(*format, static_cast<std::uint32_t>(key_first), static_cast<std::uint32_t>(key_last));

  // Each stretch as the walk fills it: no value without fractions, none above the highest count,
  // no more values than keys.
  std::uint64_t stretch_values = 0;
  std::uint64_t stretch_fractions = 0;
  std::uint64_t stretch_highest = 0;
  for (std::size_t s = 0; s < tally.stretches_.size(); ++s) {
    stretch_tally& stretch = tally.stretches_[s];
    stretch.fractions = in.varint();
    stretch.values = in.varint();
    stretch.highest_count = in.varint();
    const std::uint64_t index = (key_first >> tally.shift_) + s;
    const std::uint64_t keys = std::min(key_last, ((index + 1) << tally.shift_) - 1) -
                               std::max(key_first, index << tally.shift_) + 1;
    std::uint64_t most_fractions = 0;
    if (stretch.values > keys || (stretch.values == 0) != (stretch.fractions == 0) ||
        (stretch.values == 0) != (stretch.highest_count == 0) || stretch.highest_count > stretch.fractions ||
        __builtin_mul_overflow(stretch.highest_count, stretch.values, &most_fractions) ||
        stretch.fractions > most_fractions ||
        (stretch.values != 0 && stretch.fractions - stretch.highest_count < stretch.values - 1) ||
        __builtin_add_overflow(stretch_fractions, stretch.fractions, &stretch_fractions)) {
      refuse("a stretch that no walk gives");
    }
    stretch_values += stretch.values;
    stretch_highest = std::max(stretch_highest, stretch.highest_count);
  }

  const std::uint64_t counts_held = in.varint();
  if (in.too_many(counts_held)) refuse("they end early");
  std::uint64_t count = 0;
  std::uint64_t values = 0;
  std::uint64_t fractions = 0;
  for (std::uint64_t c = 0; c < counts_held; ++c) {
    const std::uint64_t step = in.varint();
    const std::uint64_t holding = in.varint();
    std::uint64_t counted = 0;
    if (step == 0 || holding == 0 || __builtin_add_overflow(count, step, &count) ||
        __builtin_mul_overflow(count, holding, &counted) || __builtin_add_overflow(fractions, counted, &fractions)) {
      refuse("counts out of order");
    }
    values += holding;  // at most the fractions, which did not overflow
    if (count < dense_counts) {
      if (count >= tally.values_by_count_.size()) tally.values_by_count_.resize(count + 1);
      tally.values_by_count_[count] = holding;
    } else {
      tally.values_by_large_count_.emplace_hint(tally.values_by_large_count_.end(), count, holding);
    }
  }
  if (!in.at_end()) refuse("more bytes than the tally");
  if (values != stretch_values || fractions != stretch_fractions || count != stretch_highest) {
    refuse("counts that disagree with the stretches");
  }
  return tally;
}

}  // namespace collision::detail
