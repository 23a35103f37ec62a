/*
 * Runs the warm-up twice in a row and expects no log entry from either run.
 */
#include <gtest/gtest.h>

#include "MainScripts/Manager/CStartupWarmup.h"
#include "Tests/Support/LogCapture.h"

namespace {

TEST(CStartupWarmupTest, RunsQuietlyAndCanRunAgain) {
    testing_support::LogCapture log;
    CStartupWarmup::Run();
    CStartupWarmup::Run();
    EXPECT_TRUE(log.entries().empty());
}

}  // namespace
