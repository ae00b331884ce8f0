#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

#include "os/desktop/Application.h"
#include "os/desktop/QtMainExecutor.h"
#include "tests/support/TestEnvironment.h"

// gui tests draw offscreen; x11 and e2e tests run under the private X server
// that tests/support/x11-session starts, so they keep the xcb platform.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    kestrin::testing::setUpTestEnvironment();
    const char* label = std::getenv("KESTRIN_TEST_LABEL");
    if (label == nullptr || std::strcmp(label, "gui") == 0) {
        // A test may ask for screens of its own (several, other scales).
        const char* screens = std::getenv("KESTRIN_OFFSCREEN_CONFIG");
        const std::string platform =
            screens != nullptr && *screens != '\0' ? std::string("offscreen:configfile=") + screens : "offscreen";
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    }
    ::setenv("QT_QPA_FONTDIR", "/usr/share/fonts/truetype/dejavu", 0);

    os::desktop::Application app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    os::desktop::installQtMainExecutor();
    return RUN_ALL_TESTS();
}
