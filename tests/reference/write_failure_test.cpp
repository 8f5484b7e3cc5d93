// Runs the small-bound reference with standard output working, full or closed, and checks status and stderr.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "run_process.hpp"

namespace {

using collision_test::standard_output;

struct WriteCase {
  const char* name;
  standard_output target;
  int expected_exit_status;
  int expected_errno;  // 0: standard error must stay empty
};

class ReferenceStdout : public testing::TestWithParam<WriteCase> {};

TEST_P(ReferenceStdout, ExitStatusAndStderrFollowWriteOutcome) {
  const WriteCase& c = GetParam();
  const collision_test::process_result run = collision_test::run_process(COLLISION_SEARCH_SMALL, {}, c.target);
  EXPECT_EQ(run.exit_status, c.expected_exit_status);
  if (c.expected_errno == 0) {
    EXPECT_EQ(run.err, "");
    // Without at least one line the full and closed cases would have nothing to fail on.
    EXPECT_NE(run.out, "") << "the small bound writes no record line";
  } else {
    EXPECT_EQ(run.err, std::string("collision_search: cannot write standard output: ") +
                           std::strerror(c.expected_errno) + "\n");
  }
}

// Given any argument, the walk says so in one line and exits 2 at once, printing no record.
TEST(ReferenceArguments, AnyArgumentIsRefusedWithoutWalking) {
  for (const std::string argument : {"--help", "--limit", "5000", "-h"}) {
    SCOPED_TRACE(argument);
    const collision_test::process_result run = collision_test::run_process(COLLISION_SEARCH_SMALL, {argument, "x"});
    EXPECT_EQ(collision_test::describe_status(run), "exit status 2");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "collision_search: unexpected argument '" + argument +
                           "': the reference walk takes no arguments (collision_sweep --help lists the options of the "
                           "sweep)\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    WriteErrors, ReferenceStdout,
    testing::Values(WriteCase{"CapturedExitsZeroSilently", standard_output::captured, 0, 0},
                    WriteCase{"FullDeviceExitsOneWithOneLine", standard_output::full_device, 1, ENOSPC},
                    WriteCase{"ClosedStdoutExitsOneWithOneLine", standard_output::closed, 1, EBADF}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

}  // namespace
