// Reading --value exactly: decimal and hexadecimal numbers expanded digit for digit and compared
// with the format's values, and the lines of the answer.
#include "value_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.hpp"

namespace collision_app {
namespace {

// A positive number digits * 10^exponent, exactly: digits without leading or trailing zeros
// (empty for zero).
struct exact_decimal {
  std::string digits;
  long exponent = 0;
};

// digits = digits * factor + carry_in, in decimal, most significant digit first.
void multiply(std::string& digits, int factor, int carry_in = 0) {
  int carry = carry_in;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const int product = (*it - '0') * factor + carry;
    *it = static_cast<char>('0' + product % 10);
    carry = product / 10;
  }
  while (carry != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

exact_decimal normalized(std::string digits, long exponent) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return {digits, exponent};
}

// integer * 2^power, exactly: a halving is a multiplication by 5 and a tenth.
exact_decimal times_power_of_two(std::string integer, long power) {
  long exponent = 0;
  for (; power > 0; --power) multiply(integer, 2);
  for (; power < 0; ++power) {
    multiply(integer, 5);
    --exponent;
  }
  return normalized(integer, exponent);
}

exact_decimal exact_value(double value) {
  int exponent = 0;
  const double mantissa = std::frexp(value, &exponent);
  const auto integer = static_cast<unsigned long long>(std::ldexp(mantissa, 53));
  return times_power_of_two(std::to_string(integer), exponent - 53);
}

// -1, 0 or 1 as a < b, a = b, a > b.
int compare(const exact_decimal& a, const exact_decimal& b) {
  if (a.digits.empty() || b.digits.empty()) return a.digits.empty() ? (b.digits.empty() ? 0 : -1) : 1;
  const long a_top = static_cast<long>(a.digits.size()) + a.exponent;
  const long b_top = static_cast<long>(b.digits.size()) + b.exponent;
  if (a_top != b_top) return a_top < b_top ? -1 : 1;
  const std::size_t length = std::max(a.digits.size(), b.digits.size());
  for (std::size_t n = 0; n < length; ++n) {
    const char x = n < a.digits.size() ? a.digits[n] : '0';
    const char y = n < b.digits.size() ? b.digits[n] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Reads an unsigned decimal exponent with its sign; false when malformed or absurdly large.
bool read_exponent(std::string_view text, long& exponent) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + (text[at] - '0');
    if (value > 100000) return false;
  }
  exponent = negative ? -value : value;
  return true;
}

// The exact number `text` names, or false when it is not a number of the forms taken.
bool read_exact(std::string_view text, exact_decimal& number) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.size() > 400) return false;  // no value of any format needs so many characters
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  const char exponent_mark = hex ? 'p' : 'e';
  std::string digits;
  long scale = 0;  // decimal: a power of ten; hexadecimal: a power of two
  bool point = false;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !point) {
      point = true;
    } else if (hex ? is_hex_digit(c) : (c >= '0' && c <= '9')) {
      if (hex) {
        multiply(digits.empty() ? (digits = "0") : digits, 16, hex_digit(c));
      } else {
        digits += c;
      }
      if (point) scale -= hex ? 4 : 1;
    } else {
      break;
    }
  }
  if (digits.empty()) return false;
  if (at < text.size()) {
    if ((text[at] | 0x20) != exponent_mark) return false;
    long exponent = 0;
    if (!read_exponent(text.substr(at + 1), exponent)) return false;
    scale += exponent;
  }
  number = hex ? times_power_of_two(digits, scale) : normalized(digits, scale);
  return true;
}

std::string hex_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

std::string decimal_of(const exact_decimal& number) {
  std::string digits = number.digits;
  long point = static_cast<long>(digits.size()) + number.exponent;  // digits before the point
  if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= static_cast<long>(digits.size())) return digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  return digits.insert(static_cast<std::size_t>(point), ".");
}

// A value as its shortest decimal, and exactly: in hexadecimal, and in decimal when that differs.
std::string named(std::uint32_t key, collision::number_format format) {
  const double value = collision::key_value(key, format);
  const std::string shortest = collision::decimal_text(key, format);
  const exact_decimal exact = exact_value(value);
  exact_decimal read;
  const bool shortest_is_exact = read_exact(shortest, read) && compare(read, exact) == 0;
  return shortest + " (" + hex_text(value) + (shortest_is_exact ? "" : " = " + decimal_of(exact)) + ")";
}

}  // namespace

std::uint32_t parse_value_text(std::string_view text, collision::number_format format,
                               collision::rounding_direction rounding) {
  const std::string name(collision::info(format).name);
  const std::string takes = "--value takes a positive finite " + name +
                            " value, decimal or hexadecimal (0x1.8p+0), or a fraction I/J";
  // A fraction I/J: the value it rounds to.
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::uint32_t most = collision::info(format).max_limit;
    const auto whole = [&](std::string_view digits, std::uint32_t& value) {
      if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
      }
      const unsigned long long read = std::stoull(std::string(digits));
      value = static_cast<std::uint32_t>(read);
      return read >= 1 && read <= most;
    };
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    if (!whole(text.substr(0, slash), i) || !whole(text.substr(slash + 1), j)) {
      throw usage_error("--value " + std::string(text) + " is not a fraction of whole numbers from 1 to " +
                        std::to_string(most) + ": " + takes);
    }
    const std::uint32_t key = collision::rounded_key(i, j, format, rounding);
    const std::uint32_t largest_key = *collision::key_at_or_below(HUGE_VAL, format);
    if (key < 1 || key > largest_key) {
      throw usage_error("--value " + std::string(text) + " rounds to no positive finite " + name + " value: " + takes);
    }
    return key;
  }
  exact_decimal number;
  if (!read_exact(text, number)) throw usage_error("--value " + std::string(text) + " is not a number: " + takes);
  const std::uint32_t smallest_key = 1;
  const std::uint32_t largest_key = *collision::key_at_or_below(HUGE_VAL, format);
  if (compare(number, exact_value(collision::key_value(smallest_key, format))) < 0) {
    throw usage_error("--value " + std::string(text) + " is below the smallest positive " + name + " value, " +
                      named(smallest_key, format) + ": " + takes);
  }
  if (compare(number, exact_value(collision::key_value(largest_key, format))) > 0) {
    throw usage_error("--value " + std::string(text) + " is above the largest finite " + name + " value, " +
                      named(largest_key, format) + ": " + takes);
  }
  // The double nearest the number lies on the same side of every value of the format (each is a
  // double), so the key at or below it is the number's, or one above it when the number lies just
  // below a value that the double rounded to.
  const std::string copy(text);
  std::uint32_t key = *collision::key_at_or_below(std::strtod(copy.c_str(), nullptr), format);
  if (compare(number, exact_value(collision::key_value(key, format))) < 0) --key;
  if (compare(number, exact_value(collision::key_value(key, format))) == 0) return key;
  throw usage_error("--value " + std::string(text) + " is not a " + name + " value: it lies between " +
                    named(key, format) + " and " + named(key + 1, format));
}

std::string value_lines(const collision::value_fractions& share, const collision::sweep_options& run) {
  const collision::number_format format = run.format;
  const std::string rounding = run.rounding == collision::rounding_direction::nearest_even
                                   ? ""
                                   : " " + std::string(collision::rounding_name(run.rounding));
  const auto fraction_text = [&](const collision::fraction& f) {
    return share.count == 0 ? std::string("none") : std::to_string(f.numerator) + " " + std::to_string(f.denominator);
  };
  return "value " + collision::decimal_text(share.key, format) + " " + hex_text(collision::key_value(share.key, format)) +
         " " + std::string(collision::info(format).name) + rounding + "\nfractions " + std::to_string(share.count) +
         " at limit " + std::to_string(run.limit) + "\nfirst " + fraction_text(share.first) + "\nlast " + fraction_text(share.last) + "\n";
}

}  // namespace collision_app
