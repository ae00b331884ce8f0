// The fast upload of a 3840 x 2160 screenshot against the stand-in service,
// Cognito and S3, each 50 ms away: from send to the link on the pasteboard,
// to the picture stored, and to the last thumbnail stored. The link comes
// from the task, before the picture is sent, so it must arrive first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include "app/history/HistoryStore.h"
#include "app/service/VLAPI.h"
#include "app/shell/AppDelegate.h"
#include "os/base/Log.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/QtMainExecutor.h"
#include "os/desktop/SoundPlayer.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLatency{50};

// A desktop-like picture: flat panels with text-like noise, so the PNG has
// the size of a real screenshot (a few megabytes), not of a flat colour.
os::Value::Data screenshotPNG()
{
    QImage image(3840, 2160, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int y = 0; y < image.height(); y += 270)
        for (int x = 0; x < image.width(); x += 480)
            painter.fillRect(x, y, 480, 270, QColor::fromHsv((x / 480 * 40 + y / 270 * 25) % 360, 60, 235));
    painter.end();
    QRandomGenerator random(7);
    // Lines of "text": two rows in three carry dark strokes of varying grey.
    for (int y = 0; y < image.height(); ++y) {
        if (y % 3 == 0)
            continue;
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (random.bounded(3) == 0) {
                const int grey = static_cast<int>(random.bounded(120));
                row[x] = qRgb(grey, grey, grey);
            }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return os::Value::Data(png.begin(), png.end());
}

template <class Predicate>
void spinUntil(Predicate done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

double millisecondsSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_FastUploadOf4KScreenshot(benchmark::State& state)
{
    kestrin::standin::HttpServer::Options options;
    options.latency = kLatency;
    kestrin::standin::StandInService service(options);
    service.scriptTypicalReplies();
    kestrin::standin::StandInCognito cognito(options);
    kestrin::standin::StandInS3 s3(options);

    VLAPI::setServiceHost(service.host());
    DeploymentConfiguration configuration;
    configuration.serviceHost = service.host();
    configuration.s3Endpoint = s3.url();
    configuration.cognitoEndpoint = cognito.url();
    configuration.cognitoIdentityPoolId = kestrin::standin::StandInCognito::kIdentityPoolId;
    AppDelegate::setUpCloudCredentials(configuration);
    os::desktop::RecordingPasteboard pasteboard;
    os::desktop::Pasteboard::setGeneral(&pasteboard);
    os::desktop::RecordingSoundPlayer sounds;
    os::desktop::SoundPlayer::setShared(&sounds);

    unsigned status = AppDelegate::kStatusNormal;
    AppComponents components;
    components.setStatusIcon = [&](unsigned s) { status = s; };
    AppDelegate delegate({}, std::move(components), configuration);
    const os::Value::Data png = screenshotPNG();

    double link = 0, picture = 0, thumbnails = 0;
    int linkFirst = 0;
    for (auto _ : state) {
        pasteboard.clearCalls();
        const std::size_t stored = s3.keys().size();
        const Clock::time_point start = Clock::now();
        delegate.uploadFastToTemp({os::Value(png)}, {}, true, true);
        spinUntil([&] { return !pasteboard.calls().empty(); });
        const Clock::time_point linked = Clock::now();
        spinUntil([&] { return s3.keys().size() >= stored + 1; });
        const Clock::time_point pictured = Clock::now();
        spinUntil([&] { return s3.keys().size() >= stored + 4 && status == AppDelegate::kStatusNormal; });
        const Clock::time_point done = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(done - start).count());
        link += millisecondsSince(start, linked);
        picture += millisecondsSince(start, pictured);
        thumbnails += millisecondsSince(start, done);
        linkFirst += linked < pictured ? 1 : 0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["link_ms"] = link / runs;
    state.counters["picture_stored_ms"] = picture / runs;
    state.counters["last_thumbnail_ms"] = thumbnails / runs;
    state.counters["link_before_picture"] = linkFirst / runs;
    state.counters["png_bytes"] = static_cast<double>(png.size());
    os::desktop::Pasteboard::setGeneral(nullptr);
    os::desktop::SoundPlayer::setShared(nullptr);
}
BENCHMARK(BM_FastUploadOf4KScreenshot)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The history and the preferences go into a folder of the run's own.
    char folder[] = "/tmp/bench-upload-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    ::setenv("XDG_DATA_HOME", folder, 1);
    ::setenv("XDG_CONFIG_HOME", folder, 1);
    QApplication app(argc, argv);
    os::desktop::installQtMainExecutor();
    os::setLogSink([](std::string_view) {}); // the upload's log lines would drown the figures
    HistoryStore::setUpDefault("data");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
