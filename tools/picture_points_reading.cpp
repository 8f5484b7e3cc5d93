// The readers and writers of picture_points (picture_points.cpp): thinning record lines and
// histograms, and the peaks of a profile, from any stream to any stream.
#include "picture_points_reading.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace picture_points {
namespace {

struct point {
  double x;
  double y;
  std::uint64_t order;  // position in the input, which breaks ties
};

// Calls `take(fields)` for each line of `in` that is not a comment, with its fields.
template <class Take>
bool each_line(std::FILE* in, Take take) {
  std::vector<char> buffer(std::size_t{1} << 22);
  std::string carry;
  std::vector<std::string_view> fields;
  const auto split = [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    fields.clear();
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
      const std::size_t start = at;
      while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
      if (at > start) fields.push_back(line.substr(start, at - start));
    }
    if (!fields.empty()) take(fields);
  };
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    if (got == 0) break;
    std::string_view block(buffer.data(), got);
    std::size_t start = 0;
    for (std::size_t end; (end = block.find('\n', start)) != std::string_view::npos; start = end + 1) {
      if (!carry.empty()) {
        carry.append(block.substr(start, end - start));
        split(carry);
        carry.clear();
      } else {
        split(block.substr(start, end - start));
      }
    }
    carry.append(block.substr(start));
  }
  if (!carry.empty()) split(carry);
  return std::ferror(in) == 0;
}

}  // namespace

bool parse_number(std::string_view text, double& value) {
  // Record lines and histograms hold only whole numbers, which this reads three times faster.
  if (!text.empty() && text.size() <= 15) {
    std::uint64_t whole = 0;
    bool digits = true;
    for (const char c : text) {
      digits = digits && c >= '0' && c <= '9';
      whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) {
      value = static_cast<double>(whole);  // below 10^15: exact
      return true;
    }
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "picture_points: %s\n", message.c_str());
  return 1;
}

int thin(std::FILE* in, std::FILE* out, std::size_t x_column, std::size_t y_column, double per_decade) {
  struct column_extremes {
    point lowest;
    point highest;
    bool seen = false;
  };
  // Columns first_column .. first_column + columns.size() - 1, grown to either side as needed.
  std::vector<column_extremes> columns;
  std::int64_t first_column = 0;
  double previous_x = 0;
  std::int64_t previous_column = 0;
  point first{0, 0, 0};
  point last{0, 0, 0};
  std::uint64_t read = 0;
  bool bad = false;
  const bool ok = each_line(in, [&](const std::vector<std::string_view>& fields) {
    if (bad) return;
    point p{0, 0, read};
    if (fields.size() < std::max(x_column, y_column) || !parse_number(fields[x_column - 1], p.x) ||
        !parse_number(fields[y_column - 1], p.y) || !(p.x > 0) || !std::isfinite(p.x)) {
      bad = true;
      return;
    }
    if (read == 0) first = p;
    last = p;
    ++read;
    // Neighbouring lines mostly share their numerator: the logarithm is taken once per run.
    if (read == 1 || p.x != previous_x) {
      previous_x = p.x;
      previous_column = static_cast<std::int64_t>(std::floor(std::log10(p.x) * per_decade));
    }
    const std::int64_t column = previous_column;
    if (columns.empty()) {
      first_column = column;
      columns.resize(1);
    } else if (column < first_column) {
      columns.insert(columns.begin(), static_cast<std::size_t>(first_column - column), column_extremes{});
      first_column = column;
    } else if (column >= first_column + static_cast<std::int64_t>(columns.size())) {
      columns.resize(static_cast<std::size_t>(column - first_column + 1));
    }
    column_extremes& at = columns[static_cast<std::size_t>(column - first_column)];
    if (!at.seen) {
      at = {p, p, true};
      return;
    }
    if (p.y < at.lowest.y) at.lowest = p;
    if (p.y > at.highest.y) at.highest = p;
  });
  if (!ok) return fail("cannot read standard input");
  if (bad) return fail("line " + std::to_string(read + 1) + " lacks a positive finite number in the columns asked for");
  std::vector<point> kept;
  for (const column_extremes& extremes : columns) {
    if (!extremes.seen) continue;
    kept.push_back(extremes.lowest);
    kept.push_back(extremes.highest);
  }
  if (read > 0) {
    kept.push_back(first);
    kept.push_back(last);
  }
  std::sort(kept.begin(), kept.end(),
            [](const point& a, const point& b) { return a.x != b.x ? a.x < b.x : a.order < b.order; });
  kept.erase(std::unique(kept.begin(), kept.end(), [](const point& a, const point& b) { return a.order == b.order; }),
             kept.end());
  for (const point& p : kept) std::fprintf(out, "%.17g %.17g\n", p.x, p.y);
  return std::fflush(out) == 0 ? 0 : fail("cannot write standard output");
}

namespace {

struct rational {
  std::int64_t p;
  std::int64_t q;
};

// The rational p / q of smallest denominator in [low, high], p >= 1, the smallest p if several;
// q = 0 when none has q <= max_denominator. For each q in turn, the first p / q not below low
// (found from low q, then mended where low q was rounded); no loop longer than max_denominator, however
// large, small or unordered the ends (a walk of the Stern-Brocot tree takes one step per unit of low).
rational simplest_between(double low, double high, std::int64_t max_denominator) {
  if (!(low <= high) || !std::isfinite(low) || !std::isfinite(high)) return {0, 0};
  const auto value = [](std::int64_t p, std::int64_t q) { return static_cast<double>(p) / static_cast<double>(q); };
  for (std::int64_t q = 1; q <= max_denominator; ++q) {
    const double first = std::ceil(low * static_cast<double>(q));
    if (!(first < 0x1p62)) return {0, 0};  // and beyond, with every larger q
    std::int64_t p = first < 1 ? 1 : static_cast<std::int64_t>(first);
    if (value(p, q) < low) ++p;
    if (p > 1 && value(p - 1, q) >= low) --p;
    if (value(p, q) <= high) return {p, q};
  }
  return {0, 0};
}

// The stretches on either side of a peak that are its surroundings, and how far above those
// beyond its two neighbours it stands (picture_points.cpp defines a peak).
constexpr std::size_t peak_surroundings = 4;
constexpr double peak_margin = 1.1;

}  // namespace

int peaks(std::FILE* in, std::FILE* out, double x_low, double x_high, double pixels, std::int64_t max_denominator,
          double min_share, double gap) {
  struct stretch {
    double first;
    double last;
    double highest;
  };
  std::vector<stretch> stretches;
  bool bad = false;
  const bool ok = each_line(in, [&](const std::vector<std::string_view>& fields) {
    stretch s{};
    if (fields.size() < 5 || !parse_number(fields[0], s.first) || !parse_number(fields[1], s.last) ||
        !parse_number(fields[4], s.highest)) {
      bad = true;
      return;
    }
    stretches.push_back(s);
  });
  if (!ok) return fail("cannot read standard input");
  if (bad) return fail("a profile line lacks its five columns");

  struct label {
    double x;
    double y;
    rational r;
  };
  std::vector<label> candidates;
  const std::size_t count = stretches.size();
  double top = 0;
  for (const stretch& s : stretches) top = std::max(top, s.highest);
  // The simplest rational among a stretch's values, which reach up to the next stretch's first.
  const auto simplest_in = [&](std::size_t s) {
    const double high = s + 1 < count ? stretches[s + 1].first : stretches[s].last;
    rational r = simplest_between(stretches[s].first, high, max_denominator);
    const double x = r.q == 0 ? 0 : static_cast<double>(r.p) / static_cast<double>(r.q);
    if (r.q != 0 && s + 1 < count && x >= high) r = {0, 0};
    return r;
  };
  const auto simpler = [](rational a, rational b) { return b.q != 0 && (a.q == 0 || b.q < a.q); };
  for (std::size_t t = 0; t < count; ++t) {
    const double height = stretches[t].highest;
    if (height == 0 || height < min_share * top) continue;
    // A peak (picture_points.cpp): no lower than its neighbours, and a tenth above the rest of its
    // surroundings.
    bool peak = true;
    const std::size_t from = t >= peak_surroundings ? t - peak_surroundings : 0;
    const std::size_t to = std::min(count - 1, t + peak_surroundings);
    for (std::size_t u = from; u <= to && peak; ++u) {
      const std::size_t distance = u > t ? u - t : t - u;
      if (distance == 1) peak = height >= stretches[u].highest;
      if (distance >= 2) peak = height >= peak_margin * stretches[u].highest;
    }
    if (!peak) continue;
    rational r = simplest_in(t);
    if (r.q == 0) {
      if (t > 0) r = simplest_in(t - 1);
      if (t + 1 < count && simpler(r, simplest_in(t + 1))) r = simplest_in(t + 1);
    }
    if (r.q == 0) continue;
    const double x = static_cast<double>(r.p) / static_cast<double>(r.q);
    if (x < x_low || x > x_high) continue;
    candidates.push_back({x, height, r});
  }
  // The simplest first, then the highest: where two would touch, the simpler keeps its label.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const label& a, const label& b) { return a.r.q != b.r.q ? a.r.q < b.r.q : a.y > b.y; });
  const double pixels_per_decade = pixels / std::log10(x_high / x_low);
  std::vector<label> taken;
  for (const label& c : candidates) {
    // Two stretches tied beside one rational label it once.
    const bool crowded = std::any_of(taken.begin(), taken.end(), [&](const label& t) {
      return (t.r.p == c.r.p && t.r.q == c.r.q) || std::fabs(std::log10(c.x / t.x)) * pixels_per_decade < gap;
    });
    if (!crowded) taken.push_back(c);
  }
  for (const label& t : taken) {
    if (t.r.q == 1) {
      std::fprintf(out, "%.17g %.17g %lld\n", t.x, t.y, static_cast<long long>(t.r.p));
    } else {
      std::fprintf(out, "%.17g %.17g %lld/%lld\n", t.x, t.y, static_cast<long long>(t.r.p),
                   static_cast<long long>(t.r.q));
    }
  }
  return std::fflush(out) == 0 ? 0 : fail("cannot write standard output");
}

}  // namespace picture_points
