// The fast upload of a 3840 x 2160 screenshot against the stand-in service,
// Cognito and S3, each 50 ms away: from send to the link on the pasteboard,
// to the picture stored, and to the last thumbnail stored. The link comes
// from the task, before the picture is sent, so it must arrive first. Once
// with the PNG made beforehand, once from the editor's Send over a busy 4K
// desktop (crop and PNG included), beside the floor: the same requests,
// overlapped as the upload overlaps them, with all they carry made
// beforehand. Every run (and repetition) has stand-ins of its own.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// for medians of subject and floor taken in turns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <filesystem>
#include <functional>
#include <vector>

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
#include "app/preferences/Preferences.h"
#include "app/service/ServiceReply.h"
#include "app/service/UploadPreparation.h"
#include "app/service/VLAPI.h"
#include "app/service/cloud/S3TransferManager.h"
#include "app/shell/AppDelegate.h"
#include "os/base/Hash.h"
#include "os/base/UserDefaults.h"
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

    // The link is on the pasteboard; all has been stored and the upload
    // has ended.
    template <class Send>
    void measure(benchmark::State& state, Road& road, const Send& send)
    {
        road.pasteboard.clearCalls();
        measure(state, road, send, [&] { return !road.pasteboard.calls().empty(); },
                [&] { return road.status == AppDelegate::kStatusNormal; });
    }
    template <class Send, class Linked, class Ended>
    void measure(benchmark::State& state, Road& road, const Send& send, const Linked& hasLink, const Ended& ended)
    {
        const std::size_t stored = road.s3.keys().size();
        const Clock::time_point start = Clock::now();
        send();
        spinUntil(hasLink);
        const Clock::time_point linked = Clock::now();
        spinUntil([&] { return road.s3.keys().size() >= stored + 1; });
        const Clock::time_point pictured = Clock::now();
        spinUntil([&] { return road.s3.keys().size() >= stored + 4 && ended(); });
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

// The floor: the application's own requests, overlapped as it overlaps them,
// with everything they carry made beforehand: the task; once it answers, the
// picture's PUT (its PNG and hash in memory); once that answers, the
// registration and the three thumbnails' PUTs side by side. The same
// clients, to the same stand-ins, with credentials already in hand; timed
// like the uploads (link, picture stored, all answered).
void BM_TheSameRequestsOverlapped(benchmark::State& state)
{
    Road road;
    struct Body {
        QByteArray bytes;
        std::string sha256;
        std::string extension;
    };
    const auto body = [](QByteArray bytes, std::string extension) {
        const os::hash::Sha256Digest digest = os::hash::sha256(
            os::hash::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
        return Body{std::move(bytes), os::hash::hexString(digest), std::move(extension)};
    };
    // The picture each upload above sends: the PNG made beforehand, or the
    // busy desktop's as the editor's Send makes it.
    const bool asTheEditorSends = state.range(0) == 1;
    state.SetLabel(asTheEditorSends ? "as the editor's Send" : "as the PNG made beforehand");
    QImage desktop;
    QByteArray png;
    if (asTheEditorSends) {
        desktop = bench::busyDesktop();
        png = os::desktop::pngData(desktop);
    } else {
        const os::Value::Data data = screenshotPNG();
        png = QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
        desktop = QImage::fromData(png);
    }
    const Body picture = body(png, ".png");
    std::vector<Body> thumbnails;
    const auto sizes = UploadPreparation::thumbnailSizes(desktop.size());
    if (!sizes) {
        state.SkipWithError("no thumbnail sizes");
        return;
    }
    for (const auto& [size, factor] : {std::pair{sizes->thumbnail, UploadPreparation::kThumbnailJPEGFactor},
                                       {sizes->projectThumbnail, UploadPreparation::kProjectThumbnailJPEGFactor},
                                       {sizes->blurThumbnail, UploadPreparation::kBlurThumbnailJPEGFactor}}) {
        const std::optional<QImage> resized = VLAPI::imageResize(desktop, size);
        thumbnails.push_back(body(VLAPI::JPEGRepresentationOfImage(resized.value_or(QImage()), factor), ".jpg"));
    }

    int count = 0;
    int failures = 0; // requests refused or not answered: the floor would be no floor
    const auto put = [&](const Body& sent, const std::string& key, std::function<void()> done) {
        cloud::S3UploadRequest request;
        request.bucket = "vrln/uploads";
        request.key = key;
        request.body = key;
        request.bodyBytes = sent.bytes;
        request.payloadSha256 = sent.sha256;
        request.contentLength = sent.bytes.size();
        cloud::S3TransferManager::defaultS3TransferManager().upload(
            std::move(request), [&failures, done = std::move(done)](const std::optional<os::Error>& error) {
                failures += error ? 1 : 0;
                done();
            });
    };
    const auto nextKey = [&](const Body& sent) { return "floor-" + std::to_string(count++) + sent.extension; };
    bool warmed = false;
    put(thumbnails.front(), nextKey(thumbnails.front()), [&] { warmed = true; }); // the credentials, fetched once as the uploads have them
    spinUntil([&] { return warmed; });

    Figures figures;
    for (auto _ : state) {
        bool linked = false;
        int answered = 0; // the registration and the thumbnails
        const auto send = [&] {
            VLAPI::sharedAPI().createTask(
                os::Value("Screenshot"), os::Value(), os::Value(), os::Value(), os::Value(std::string()), true,
                [&](const os::Value::Dictionary&) {
                    linked = true;
                    const std::string key = nextKey(picture);
                    put(picture, key, [&, key] {
                        const os::Value::Dictionary form = UploadPreparation::registrationForm(
                            {VLAPI::sharedAPI().getAPIKey(), os::Value(), os::Value(), os::Value(), os::Value(),
                             os::Value()},
                            0, {"Screenshot.png", 3840, 2160, key});
                        VLAPI::sharedAPI().post(Preferences::token() ? "upload" : "ur_upload", form,
                                                [&](os::Result<VLAPI::HttpReply> reply) {
                                                    failures += reply.ok() && ServiceReply::decode(reply.value().body)
                                                                                  [ServiceReply::kSuccessKey]
                                                                                      .boolValue()
                                                                    ? 0
                                                                    : 1;
                                                    ++answered;
                                                });
                        for (const Body& thumbnail : thumbnails)
                            put(thumbnail, nextKey(thumbnail), [&] { ++answered; });
                    });
                },
                [&](const os::Error&) {
                    ++failures;
                    linked = true;
                    answered = 4;
                });
        };
        figures.measure(state, road, send, [&] { return linked; }, [&] { return answered == 4; });
        if (failures > 0) {
            state.SkipWithError("a request of the floor failed");
            break;
        }
    }
    if (failures > 0)
        return;
    figures.report(state);
    state.counters["png_bytes"] = static_cast<double>(picture.bytes.size());
}
BENCHMARK(BM_TheSameRequestsOverlapped)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The history and the preferences go into a folder of the run's own.
    char folder[] = "/tmp/bench-upload-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(variable, folder, 1);
    ::setenv("XDG_RUNTIME_DIR", folder, 0); // else Qt leaves /tmp/runtime-<user> behind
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
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::filesystem::remove_all(folder);
        return 1;
    }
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
    // Preferences changed in the last quarter second would be written at exit,
    // into the folder again: they are written now, before it goes.
    os::UserDefaults::standard().synchronize();
    std::filesystem::remove_all(folder);
    return 0;
}
