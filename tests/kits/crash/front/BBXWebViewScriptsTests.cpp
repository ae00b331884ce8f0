/*
 * Writes the loader script and then the handler script into one temporary file, and runs a node
 * harness from the source tree against it. The test passes only when the harness exits with status
 * 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kits/crash/BBXWebViewConfiguration.h"
#include "tests/support/TestEnvironment.h"

namespace {

// The monitor's scripts, as one user script, under node in a fake page.
TEST(BBXWebViewScripts, PageHandlersKeepWorkingAndErrorsArePosted)
{
    const auto folder = kestrin::testing::makeTemporaryDirectory("webview");
    const auto script = folder / "monitor.js";
    std::ofstream(script) << kBBXWebViewLoaderScript << kBBXWebViewHandlerScript;
    const std::string harness =
        (kestrin::testing::sourceDirectory() / "tests/kits/crash/front/webview-monitor.js").string();
    const std::string command =
        std::string("'") + KESTRIN_NODE_EXECUTABLE + "' '" + harness + "' '" + script.string() + "'";
    // std::system returns the shell's wait status, which is zero only when the harness exits 0.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace
