// The fast upload of a 3840 x 2160 screenshot against the stand-in service,
// Cognito and S3, each 50 ms away: from send to the link on the pasteboard,
// to the picture stored, and to the last thumbnail stored. The link comes
// from the task, before the picture is sent, so it must arrive first. Once
// with the PNG made beforehand, once from the editor's Send over a busy 4K
// desktop (crop and PNG included), beside the floors: one task round trip
// for the link, and for what follows it one PUT of the picture's PNG and
// then one of a thumbnail. Every run (and repetition) has stand-ins of its
// own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>

#include "app/editor/DrawControllerNew.h"
#include "app/editor/VLDrawView.h"
#include "app/history/HistoryStore.h"
#include "app/service/VLAPI.h"
#include "app/service/cloud/S3TransferManager.h"
#include "app/shell/AppDelegate.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/QtMainExecutor.h"
#include "os/desktop/SoundPlayer.h"
#include "bench/BusyDesktop.h"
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

// The stand-ins 50 ms away and a delegate wired to them, for one run. The
// service client keeps its first base URL for the process, so every later
// run's stand-ins listen on the ports of the first.
struct Road {
    struct Ports {
        std::uint16_t service = 0, cognito = 0, s3 = 0;
    };
    static Ports& ports()
    {
        static Ports p;
        return p;
    }

    Road()
        : service(options(ports().service)), cognito(options(ports().cognito)), s3(options(ports().s3))
    {
        ports() = {service.server().port(), cognito.server().port(), s3.server().port()};
        service.scriptTypicalReplies();
        VLAPI::setServiceHost(service.host());
        configuration.serviceHost = service.host();
        configuration.s3Endpoint = s3.url();
        configuration.cognitoEndpoint = cognito.url();
        configuration.cognitoIdentityPoolId = kestrin::standin::StandInCognito::kIdentityPoolId;
        AppDelegate::setUpCloudCredentials(configuration);
        os::desktop::Pasteboard::setGeneral(&pasteboard);
        os::desktop::SoundPlayer::setShared(&sounds);
        AppComponents components;
        components.setStatusIcon = [this](unsigned s) { status = s; };
        delegate = std::make_unique<AppDelegate>(AppDelegate::DesktopServices{}, std::move(components), configuration);
    }
    ~Road()
    {
        delegate.reset();
        os::desktop::Pasteboard::setGeneral(nullptr);
        os::desktop::SoundPlayer::setShared(nullptr);
    }
    static kestrin::standin::HttpServer::Options options(std::uint16_t port)
    {
        kestrin::standin::HttpServer::Options o;
        o.latency = kLatency;
        o.port = port;
        return o;
    }

    kestrin::standin::StandInService service;
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
    DeploymentConfiguration configuration;
    os::desktop::RecordingPasteboard pasteboard;
    os::desktop::RecordingSoundPlayer sounds;
    unsigned status = AppDelegate::kStatusNormal;
    std::unique_ptr<AppDelegate> delegate;
};

// Times one fast upload started by `send`: link, picture stored, last thumbnail.
struct Figures {
    double link = 0, picture = 0, thumbnails = 0;
    int linkFirst = 0;

    template <class Send>
    void measure(benchmark::State& state, Road& road, const Send& send)
    {
        road.pasteboard.clearCalls();
        const std::size_t stored = road.s3.keys().size();
        const Clock::time_point start = Clock::now();
        send();
        spinUntil([&] { return !road.pasteboard.calls().empty(); });
        const Clock::time_point linked = Clock::now();
        spinUntil([&] { return road.s3.keys().size() >= stored + 1; });
        const Clock::time_point pictured = Clock::now();
        spinUntil([&] { return road.s3.keys().size() >= stored + 4 && road.status == AppDelegate::kStatusNormal; });
        const Clock::time_point done = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(done - start).count());
        link += millisecondsSince(start, linked);
        picture += millisecondsSince(start, pictured);
        thumbnails += millisecondsSince(start, done);
        linkFirst += linked < pictured ? 1 : 0;
    }
    void report(benchmark::State& state) const
    {
        const double runs = static_cast<double>(state.iterations());
        state.counters["link_ms"] = link / runs;
        state.counters["picture_stored_ms"] = picture / runs;
        state.counters["last_thumbnail_ms"] = thumbnails / runs;
        state.counters["picture_after_link_ms"] = (picture - link) / runs;
        state.counters["last_thumbnail_after_link_ms"] = (thumbnails - link) / runs;
        state.counters["link_before_picture"] = linkFirst / runs;
    }
};

void BM_FastUploadOf4KScreenshot(benchmark::State& state)
{
    Road road;
    const os::Value::Data png = screenshotPNG();
    Figures figures;
    for (auto _ : state)
        figures.measure(state, road, [&] { road.delegate->uploadFastToTemp({os::Value(png)}, {}, true, true); });
    figures.report(state);
    state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_FastUploadOf4KScreenshot)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The editor's Send over the whole of a busy 4K screen: the crop, the PNG
// and the task, then the picture and its thumbnails.
void BM_SendFromTheEditor(benchmark::State& state)
{
    Road road;
    const QImage desktop = bench::busyDesktop();
    Figures figures;
    for (auto _ : state) {
        auto* editor = new DrawControllerNew(*road.delegate, QGuiApplication::primaryScreen(), false, false);
        editor->setImageToShow(desktop);
        editor->enterFullScreenMode();
        VLDrawView& canvas = *editor->drawView();
        canvas.mouseDown({0, 0});
        canvas.mouseDragged({3840, 2160});
        canvas.mouseUp({3840, 2160});
        // The editor shown and painted before the click.
        spinUntil([&, until = Clock::now() + std::chrono::milliseconds(300)] { return Clock::now() > until; });
        figures.measure(state, road, [&] { editor->send(); });
        delete editor;
    }
    figures.report(state);
}
BENCHMARK(BM_SendFromTheEditor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The floor of the link: one "create_task" round trip to the same stand-in.
void BM_TaskRoundTrip(benchmark::State& state)
{
    Road road;
    for (auto _ : state) {
        bool answered = false;
        const Clock::time_point start = Clock::now();
        VLAPI::sharedAPI().createTask(
            os::Value("Screenshot"), os::Value(), os::Value(), os::Value(), os::Value(std::string()), true,
            [&](const os::Value::Dictionary&) { answered = true; }, [&](const os::Error&) { answered = true; });
        spinUntil([&] { return answered; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_TaskRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The floor of what follows the link: the PNG of the busy desktop stored by
// one PUT, then a thumbnail's by another (the registration goes beside the
// thumbnails), to the same stand-in, with credentials already in hand.
void BM_PictureThenThumbnailPuts(benchmark::State& state)
{
    Road road;
    const std::filesystem::path folder = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "floor";
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::string& name, const QByteArray& bytes) {
        const std::filesystem::path path = folder / name;
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), file);
            std::fclose(file);
        }
        return path;
    };
    const QImage desktop = bench::busyDesktop();
    const std::filesystem::path picture = write("picture.png", os::desktop::pngData(desktop));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    desktop.scaled(300, 169, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(&buffer, "JPEG", 70);
    const std::filesystem::path thumbnail = write("thumbnail.jpg", jpeg);

    int count = 0;
    const auto put = [&](const std::filesystem::path& body) {
        bool done = false;
        cloud::S3UploadRequest request;
        request.bucket = "vrln/uploads";
        request.key = "floor-" + std::to_string(count++) + body.extension().string();
        request.body = body;
        cloud::S3TransferManager::defaultS3TransferManager().upload(
            std::move(request), [&](const std::optional<os::Error>&) { done = true; });
        spinUntil([&] { return done; });
    };
    put(thumbnail); // the credentials, fetched once as the uploads have them
    double pictureMs = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        put(picture);
        const Clock::time_point pictured = Clock::now();
        put(thumbnail);
        const Clock::time_point done = Clock::now();
        pictureMs += millisecondsSince(start, pictured);
        state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    }
    state.counters["picture_put_ms"] = pictureMs / static_cast<double>(state.iterations());
    state.counters["png_bytes"] = static_cast<double>(std::filesystem::file_size(picture));
}
BENCHMARK(BM_PictureThenThumbnailPuts)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The history and the preferences go into a folder of the run's own.
    char folder[] = "/tmp/bench-upload-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    ::setenv("XDG_DATA_HOME", folder, 1);
    ::setenv("XDG_CONFIG_HOME", folder, 1);
    // One 4K screen at scale 1, for the editor.
    const std::string screens = std::string(folder) + "/screens.json";
    if (FILE* file = std::fopen(screens.c_str(), "w")) {
        std::fputs(R"({"screens": [{"name": "4K", "x": 0, "y": 0, "width": 3840, "height": 2160, )"
                   R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})",
                   file);
        std::fclose(file);
    }
    const std::string platform = "offscreen:configfile=" + screens;
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    ::setenv("QT_QPA_FONTDIR", "/usr/share/fonts/truetype/dejavu", 0);
    QApplication app(argc, argv);
    os::desktop::installQtMainExecutor();
    HistoryStore::setUpDefault("data");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The upload's log lines and Qt's warnings go to standard error; the
    // figures go to standard output.
    const int standardError = ::dup(STDERR_FILENO);
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    benchmark::RunSpecifiedBenchmarks();
    if (standardError >= 0) {
        ::dup2(standardError, STDERR_FILENO);
        ::close(standardError);
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
