// The main of every test binary. A run in which every test skipped exits
// with ZEL_TEST_ALL_SKIPPED_STATUS (cmake/ZelTest.cmake), so that a runner
// that runs a whole binary as one entry (the Windows suite) can report it
// as skipped and still fail it when any of its tests failed: GoogleTest's
// summary reads "[  PASSED  ] 0 tests" both when every test skipped and
// when every test failed.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0 &&
      run.failed_test_count() == 0) {
    return ZEL_TEST_ALL_SKIPPED_STATUS;
  }
  return status;
}
