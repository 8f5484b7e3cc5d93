// Checks that the record-line checker rejects each broken shape, and that the bound-100000 data file passes it.
#include "record_line_properties.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_lines.hpp"

namespace {

using collision_test::first_record_line_violation;
using collision_test::Numerators;

// Pairs small listings with the verdict expected of first_record_line_violation, runs them all in
// one loop, then puts a stored listing through the same checker. The checker parses the text,
// tests the lines that parsed in order, and returns the parse error only if those lines pass. An
// empty result means valid.
struct CheckerCase {
  const char* what;
  const char* text;
  Numerators numerators;
  bool valid;
};

TEST(RecordLineChecker, AcceptsWellFormedListingsAndRejectsEachBrokenRule) {
  // The last row is one above the parser's maximum of 2147483647: its ten digits pass the length
  // check, so the value comparison has to reject it. The "3 4 6" row parses and has the right
  // count, but gcd(4, 6) is 2.
  const CheckerCase cases[] = {
      {"empty listing", "", Numerators::increasing, true},
      {"two good lines", "3 2 5\n4 7 3\n", Numerators::increasing, true},
      {"falling numerators allowed when not required", "3 7 5\n4 2 3\n", Numerators::any_order, true},
      {"falling numerators", "3 7 5\n4 2 3\n", Numerators::increasing, false},
      {"repeated numerator", "3 7 5\n4 7 3\n", Numerators::increasing, false},
      {"first count not 3", "4 2 5\n", Numerators::increasing, false},
      {"gap in counts", "3 2 5\n5 7 3\n", Numerators::increasing, false},
      {"fraction not reduced", "3 4 6\n", Numerators::any_order, false},
      {"leading zero", "3 02 5\n", Numerators::increasing, false},
      {"zero numerator", "3 0 1\n", Numerators::any_order, false},
      {"plus sign", "3 +2 5\n", Numerators::increasing, false},
      {"minus sign", "3 -2 5\n", Numerators::any_order, false},
      {"two spaces", "3  2 5\n", Numerators::increasing, false},
      {"tab separator", "3\t2 5\n", Numerators::increasing, false},
      {"trailing space", "3 2 5 \n", Numerators::increasing, false},
      {"missing final newline", "3 2 5", Numerators::increasing, false},
      {"carriage return", "3 2 5\r\n", Numerators::increasing, false},
      {"two fields", "3 2\n", Numerators::increasing, false},
      {"four fields", "3 2 5 7\n", Numerators::increasing, false},
      {"empty line", "3 2 5\n\n", Numerators::increasing, false},
      {"beyond int32", "3 2147483648 1\n", Numerators::increasing, false},
  };
  for (const CheckerCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string violation = first_record_line_violation(c.text, c.numerators);
    // Only emptiness is compared, not which rule was reported, so a bad listing should break a
    // single rule to prove that rule works.
    if (c.valid)
      EXPECT_EQ(violation, "");
    else
      EXPECT_NE(violation, "");
  }
}

TEST(RecordLineChecker, Bound100000DataFileHasRecordLineProperties) {
  const std::string text = collision_test::read_file(COLLISION_TEST_DATA_DIR "/binary32-100000.txt");
  // An empty listing counts as valid, so an empty data file would otherwise pass.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(first_record_line_violation(text, Numerators::increasing), "");
}

}  // namespace
