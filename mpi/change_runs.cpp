// Runs of consecutive counts, and the merge of two lists of changes.
#include "change_runs.hpp"

#include <algorithm>
#include <stdexcept>

namespace collision_mpi {

// Packs table changes into flat words, unpacks them, and joins two ascending lists. Encoding
// extends the open run, whose header sits at run_at, while a count equals first plus length:
// counts 5, 6, 9 become 5, 2, two codes, 9, 1, one code.
void encode_runs(std::span<const collision::table_change> changes, std::vector<std::uint64_t>& words) {
  words.clear();
  std::size_t run_at = 0;
  for (const collision::table_change& c : changes) {
    if (words.empty() || c.count != words[run_at] + words[run_at + 1]) {
      run_at = words.size();
      words.insert(words.end(), {c.count, 0});
    }
    words.push_back(c.code);
    ++words[run_at + 1];
  }
}

void decode_runs(std::span<const std::uint64_t> words, std::vector<collision::table_change>& changes) {
  changes.clear();
  for (std::size_t at = 0; at < words.size();) {
    if (words.size() - at < 2) throw std::runtime_error("a run of changes cut short");
    const std::uint64_t first = words[at];
    const std::uint64_t length = words[at + 1];
    // The check above leaves at least two words, so the subtraction cannot wrap, as at + 2 +
    // length could for a huge length. With five words at 0, length 4 exceeds 3 and throws.
    if (length == 0 || length > words.size() - at - 2) throw std::runtime_error("a run of changes cut short");
    for (std::uint64_t n = 0; n < length; ++n) changes.push_back({first + n, words[at + 2 + n]});
    at += 2 + length;
  }
}

void merge_earliest(std::span<const collision::table_change> a, std::span<const collision::table_change> b,
                    std::vector<collision::table_change>& merged) {
  merged.clear();
  merged.reserve(a.size() + b.size());
  std::size_t m = 0;
  std::size_t n = 0;
  while (m < a.size() || n < b.size()) {
    if (n == b.size() || (m < a.size() && a[m].count < b[n].count)) {
      merged.push_back(a[m++]);
    } else if (m == a.size() || b[n].count < a[m].count) {
      merged.push_back(b[n++]);
    } else {
      // A count in both lists advances both, so it appears once.
      merged.push_back({a[m].count, std::min(a[m].code, b[n].code)});
      ++m;
      ++n;
    }
  }
}

}  // namespace collision_mpi
