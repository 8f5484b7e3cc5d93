// What picture_points does, from a stream to a stream (picture_points.cpp gives the modes in full),
// for the program and for the tests and fuzz targets that feed it any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace picture_points {

// Reads a whole number of at most 15 digits, or any number std::from_chars reads, filling all of
// `text`; returns false (value unspecified) for anything else.
bool parse_number(std::string_view text, double& value);

// Writes "picture_points: message" on standard error; returns 1, the exit status of a failure.
int fail(const std::string& message);

// The modes "thin" and "peaks": read `in`, write `out`, and return the exit status (0, or 1 after
// a line on standard error). Any bytes on `in` are read or refused with that line.
int thin(std::FILE* in, std::FILE* out, std::size_t x_column, std::size_t y_column, double per_decade);
int peaks(std::FILE* in, std::FILE* out, double x_low, double x_high, double pixels, std::int64_t max_denominator,
          double min_share, double gap);

}  // namespace picture_points
