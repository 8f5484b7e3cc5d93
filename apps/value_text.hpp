// The text of --value: a number read exactly as a value of the format, and the lines that answer it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"
#include "collision/value_census.hpp"

namespace collision_app {

// The key of the value of `format` that `text` names exactly: a decimal ("0.375",
// "1.00001013278961181640625", "3.0517578125e-5") or a hexadecimal float ("0x1.0000aap+0"),
// compared digit for digit with the value's exact expansion, so that no rounding decides. A
// shortest decimal that only reads back to the value ("1.0000101") is not the value, and is
// refused. A fraction "I/J" (whole numbers from 1 to the format's largest bound) names the value
// it rounds to in direction `rounding`. Throws usage_error with the line that refuses it: not a
// number, not a positive finite value of the format, or between two values, which it names (each
// also exactly).
std::uint32_t parse_value_text(std::string_view text, collision::number_format format,
                               collision::rounding_direction rounding);

// The value's answer, four lines: the value (shortest decimal and hexadecimal, the format, and the
// rounding unless it is ties to even), its count at the run's bound, and the first and last
// fraction on it in walk order ("none" when it holds none).
std::string value_lines(const collision::value_fractions& share, const collision::sweep_options& run);

}  // namespace collision_app
