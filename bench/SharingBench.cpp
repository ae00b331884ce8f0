// The task panel and the upload window:
// - Create to the task's link on the pasteboard, with the stand-in service
//   50 ms away, beside one bare POST of the same form to the same stand-in;
// - the upload window with 1,000 projects, from creation to the first paint
//   of its list, beside a list view of the same size over a string model of
//   the same names with uniform item sizes.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// for medians of subject and floor taken in turns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>
#include <QTextDocumentFragment>

#include "app/service/VLAPI.h"
#include "app/service/windows/AssignWindowController.h"
#include "app/service/windows/TaskController.h"
#include "os/base/Log.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/QtMainExecutor.h"
#include "os/desktop/SoundPlayer.h"
#include "tests/app/service/windows/RecordingSharingHost.h"
#include "tests/support/standin/StandInService.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLatency{50};
constexpr int kProjects = 1000;

template <class Predicate>
void spinUntil(Predicate done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

kestrin::standin::StandInService& farService()
{
    static kestrin::standin::StandInService service = [] {
        kestrin::standin::HttpServer::Options options;
        options.latency = kLatency;
        return kestrin::standin::StandInService(options);
    }();
    return service;
}

void BM_CreateTaskToLinkOnPasteboard(benchmark::State& state)
{
    kestrin::standin::StandInService& service = farService();
    service.scriptTypicalReplies();
    VLAPI::setServiceHost(service.host());
    os::desktop::RecordingSoundPlayer sounds;
    os::desktop::SoundPlayer::setShared(&sounds);
    RecordingSharingHost host;
    TaskController panel(host, nullptr);
    for (auto _ : state) {
        host.pasteboard.clear();
        panel.nameTextField().setText("Fix the header");
        panel.didSelectProject(7, 0, 0, QTextDocumentFragment::fromPlainText("Project: Seven"));
        const Clock::time_point start = Clock::now();
        panel.createTask();
        spinUntil([&] { return !host.pasteboard.empty(); });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    os::desktop::SoundPlayer::setShared(nullptr);
}
BENCHMARK(BM_CreateTaskToLinkOnPasteboard)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The floor: the same form POSTed to the same stand-in, its reply read.
void BM_BarePostToTheSameStandIn(benchmark::State& state)
{
    kestrin::standin::StandInService& service = farService();
    service.scriptTypicalReplies();
    VLAPI::setServiceHost(service.host());
    const os::Value::Dictionary form = *os::Value::dictionary(
        {{"name", "Fix the header"}, {"description", ""}, {"projectid", "7"}}).asDictionary();
    for (auto _ : state) {
        bool done = false;
        const Clock::time_point start = Clock::now();
        VLAPI::sharedAPI().post("ur_create_task", form, [&](os::Result<VLAPI::HttpReply>) { done = true; });
        spinUntil([&] { return done; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_BarePostToTheSameStandIn)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Counts the paints of one widget.
class PaintWatch final : public QObject {
public:
    explicit PaintWatch(QWidget& widget) { widget.installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

os::Value::Array manyProjects()
{
    os::Value::Array projects;
    for (int i = 0; i < kProjects; ++i)
        projects.push_back(os::Value::dictionary({{"id", i + 1}, {"name", "Project number " + std::to_string(i + 1)}}));
    return projects;
}

void BM_UploadWindowWith1000ProjectsToFirstPaint(benchmark::State& state)
{
    RecordingSharingHost host;
    host.projectList = manyProjects();
    host.projectListWithoutPublic = host.projectList;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        AssignWindowController* window = AssignWindowController::init(host);
        PaintWatch watch(*window->projectTableView().viewport());
        window->showWindow();
        spinUntil([&] { return watch.painted; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        delete window;
    }
}
BENCHMARK(BM_UploadWindowWith1000ProjectsToFirstPaint)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The floor: a list view of the same size over a string model of the same
// names, with uniform item sizes (so it measures one row, not a thousand).
void BM_StringListViewWith1000NamesToFirstPaint(benchmark::State& state)
{
    const os::Value::Array projects = manyProjects();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        QStringList names;
        names.reserve(static_cast<qsizetype>(projects.size()));
        for (const os::Value& project : projects)
            names.push_back(QString::fromStdString(project["name"].stringValue()));
        auto* list = new QListView;
        list->setUniformItemSizes(true);
        list->setModel(new QStringListModel(std::move(names), list));
        list->resize(320, 400);
        PaintWatch watch(*list->viewport());
        list->show();
        spinUntil([&] { return watch.painted; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        delete list;
    }
}
BENCHMARK(BM_StringListViewWith1000NamesToFirstPaint)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The preferences go into a folder of the run's own.
    char folder[] = "/tmp/bench-sharing-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    ::setenv("XDG_DATA_HOME", folder, 1);
    ::setenv("XDG_CONFIG_HOME", folder, 1);
    ::setenv("XDG_RUNTIME_DIR", folder, 0); // else Qt leaves /tmp/runtime-<user> behind
    QApplication app(argc, argv);
    os::desktop::installQtMainExecutor();
    os::setLogSink([](std::string_view) {});
    benchmark::Initialize(&argc, argv);
    const bool unrecognized = benchmark::ReportUnrecognizedArguments(argc, argv);
    if (!unrecognized)
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Preferences changed in the last quarter second would be written at exit,
    // into the folder again: they are written now, before it goes.
    os::UserDefaults::standard().synchronize();
    std::filesystem::remove_all(folder);
    return unrecognized ? 1 : 0;
}
