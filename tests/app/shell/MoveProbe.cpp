// move-probe: stands for the application in the move test. Installed as
// <folder>/bin/vorlane-kestrin, it notes its start in $KESTRIN_PROBE_LOG
// ("start <monotonic ns> <executable>"), answers the offer with Move, and
// after a move lingers a moment and notes its end ("end <ns>") before it
// exits 0, so that the test sees the new copy start only after it ended.
// Without an offer it exits 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <QCoreApplication>

#include "app/preferences/Preferences.h"
#include "app/shell/MoveToApplicationsFolder.h"
#include "os/desktop/Alert.h"

namespace {

long long monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void note(const std::string& line)
{
    if (const char* log = std::getenv("KESTRIN_PROBE_LOG"))
        std::ofstream(log, std::ios::app) << line << "\n";
}

class MoveAnswer final : public os::desktop::Alert {
public:
    Response runModal(const os::desktop::AlertContent& content) override
    {
        note("alert " + content.messageText);
        if (!content.informativeText.empty() && content.alternateButton.empty())
            note("informative " + content.informativeText);
        return DefaultReturn;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    note("start " + std::to_string(monotonicNanoseconds()) + " " + executable.string());
    MoveAnswer alert;
    os::desktop::Alert::setShared(&alert);
    const auto outcome = ApplicationsFolderMove::run(executable, Preferences::store(), alert, true);
    os::desktop::Alert::setShared(nullptr);
    if (outcome != ApplicationsFolderMove::Outcome::Moved)
        return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    note("end " + std::to_string(monotonicNanoseconds()));
    std::fflush(nullptr);
    ::_exit(0);
}
