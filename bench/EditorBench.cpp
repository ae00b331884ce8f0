// Figures of the annotation canvas: repainting a 4K canvas with many items,
// typing a long text item, the cropped image of a full-screen area (beside
// QImage::copy of the same size) and its PNG encoding, and Copy of a
// full-screen area until the clipboard offers its PNG (beside the PNG encoding
// of the same picture), with the longest the main thread was kept meanwhile.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// for medians of subject and floor taken in turns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <sys/resource.h>

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QMimeData>
#include <QPainter>
#include <QTimer>

#include "app/editor/PictureCopy.h"
#include "app/editor/VLDrawView.h"
#include "bench/OffscreenQtMain.h"
#include "bench/QtRuntimeFolder.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/QtMainExecutor.h"
#include "os/desktop/SoundPlayer.h"

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// A canvas as an editor shows it: a large area, dimming, the size label, and
// `count` items of every kind spread over the area.
std::unique_ptr<VLDrawView> makeCanvas(int count, int onlyKind = 0)
{
    auto view = std::make_unique<VLDrawView>();
    view->resize(kWidth, kHeight);
    view->setSelectedRect({100, 100, kWidth - 200, kHeight - 200});
    view->setFade(true);
    view->setShowTextMarkers(true);
    view->setMode(VLDrawModeRectangle);
    const QColor colors[] = {QColor(255, 59, 48), QColor(0, 122, 255), QColor(52, 199, 89)};
    for (int i = 0; i < count; ++i) {
        auto item = std::make_shared<VLDrawItem>();
        const auto type = static_cast<std::uint64_t>(onlyKind ? onlyKind : VLDrawModePoint + i % 7);
        const double x = 150 + (i * 97) % (kWidth - 400);
        const double y = 150 + (i * 61) % (kHeight - 400);
        item->setType(type);
        item->setColor(colors[i % 3]);
        switch (type) {
        case VLDrawModePoint:
            item->setStartPoint({x, y});
            item->setBounds({x, y, 32, 32});
            item->setSelectionFrame(i % 2 ? VLRect(x - 40, y - 30, 120, 90) : VLRect());
            item->setText(QStringLiteral("comment"));
            break;
        case VLDrawModeLine:
        case VLDrawModeArrow:
            item->setStartPoint({x, y});
            item->setEndPoint({x + 180, y + 90});
            break;
        case VLDrawModeText:
            item->setBounds({x, y, 24, 24});
            item->setText(QStringLiteral("Annotation text"));
            break;
        case VLDrawModeEmoji:
            item->setBounds({x, y, 35, 35});
            item->setEmojiMode(static_cast<std::uint64_t>(i % 8));
            break;
        default:
            item->setBounds({x, y, 160, 100});
            break;
        }
        view->addObjectToList(item);
    }
    return view;
}

QImage screenshot()
{
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    for (int y = 0; y < kHeight; y += 40)
        for (int x = 0; x < kWidth; x += 40)
            p.fillRect(x, y, 40, 40, QColor::fromHsv((x / 40 * 7 + y / 40 * 3) % 360, 120, 220));
    return image;
}

void paintInto(VLDrawView& view, QImage& backing)
{
    backing.fill(Qt::transparent);
    QPainter painter(&backing);
    view.drawRect(painter);
    painter.end();
    benchmark::DoNotOptimize(backing.constBits());
}

QImage backingStore(double scale)
{
    QImage backing(static_cast<int>(kWidth * scale), static_cast<int>(kHeight * scale),
                   QImage::Format_ARGB32_Premultiplied);
    backing.setDevicePixelRatio(scale);
    return backing;
}

// A repaint of the whole canvas into a backing store at the given scale
// while its items stay as they are: every repaint during a drag, an area
// move or typing.
void BM_Repaint(benchmark::State& state)
{
    const double scale = static_cast<double>(state.range(1));
    auto view = makeCanvas(static_cast<int>(state.range(0)));
    view->setDragging(true);
    view->setLastDragLocation({400, 400});
    view->setToolRect({400, 400, 300, 200}); // a rectangle being dragged out
    QImage backing = backingStore(scale);
    paintInto(*view, backing); // the items as they are
    paintInto(*view, backing); // unchanged: their layer is made
    for (auto _ : state)
        paintInto(*view, backing);
    state.SetLabel(std::to_string(state.range(0)) + " items at scale " + std::to_string(state.range(1)));
}
BENCHMARK(BM_Repaint)
    ->ArgsProduct({{0, 50, 500}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A repaint after an item changed: every item is drawn again.
void BM_RepaintAfterChange(benchmark::State& state)
{
    const double scale = static_cast<double>(state.range(1));
    auto view = makeCanvas(static_cast<int>(state.range(0)));
    QImage backing = backingStore(scale);
    double x = 0;
    for (auto _ : state) {
        view->objects().front()->setStartPoint({x += 1, 300});
        paintInto(*view, backing);
    }
    state.SetLabel(std::to_string(state.range(0)) + " items at scale " + std::to_string(state.range(1)));
}
BENCHMARK(BM_RepaintAfterChange)
    ->ArgsProduct({{50, 500}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 500 items of one kind at scale 1, all drawn again: where the time goes.
void BM_RepaintOneKind(benchmark::State& state)
{
    auto view = makeCanvas(500, static_cast<int>(state.range(0)));
    QImage backing(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    double x = 0;
    for (auto _ : state) {
        view->objects().front()->setEndPoint({x += 1, 300});
        paintInto(*view, backing);
    }
    state.SetLabel("kind " + std::to_string(state.range(0)));
}
BENCHMARK(BM_RepaintOneKind)->DenseRange(2, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident size of the process so far, in bytes.
double peakResidentBytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024;
}

// Typing a text item of 300 characters at scale 2, one repaint a keystroke:
// the time a keystroke takes and how far the peak memory grows (the text
// caches must stay bounded while every prefix is drawn once).
void BM_TypingALongText(benchmark::State& state)
{
    VLDrawView view;
    view.resize(1440, 900);
    view.setSelectedRect({100, 100, 1240, 700});
    QImage backing(2880, 1800, QImage::Format_ARGB32_Premultiplied);
    backing.setDevicePixelRatio(2);
    auto item = std::make_shared<VLDrawItem>();
    item->setType(VLDrawModeText);
    item->setColor(QColor(255, 59, 48));
    item->setBounds({20, 500, 24, 24});
    view.addObjectToList(item);
    const double before = peakResidentBytes();
    QString text;
    for (auto _ : state) {
        text += QChar(static_cast<char16_t>(u'a' + text.size() % 26));
        if (text.size() % 8 == 0)
            text += QChar(u' ');
        if (text.size() > 300)
            text.clear();
        item->setText(text);
        paintInto(view, backing);
    }
    state.counters["peak_rss_growth_MB"] = (peakResidentBytes() - before) / (1024 * 1024);
}
BENCHMARK(BM_TypingALongText)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CroppedImageOfFullArea(benchmark::State& state)
{
    auto view = makeCanvas(50);
    view->setBackingScaleFactor(1.0);
    view->setImage(screenshot());
    view->setSelectedRect({0, 0, kWidth, kHeight});
    for (auto _ : state)
        benchmark::DoNotOptimize(view->croppedImageRepresentation());
}
BENCHMARK(BM_CroppedImageOfFullArea)->Unit(benchmark::kMillisecond)->UseRealTime();

// The crop's floor: QImage::copy of an area of the same size from the same
// picture (a new image and its rows copied).
void BM_QImageCopyOfFullArea(benchmark::State& state)
{
    const QImage picture = screenshot();
    for (auto _ : state) {
        const QImage copy = picture.copy(0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(copy.constBits());
    }
}
BENCHMARK(BM_QImageCopyOfFullArea)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PNGEncodingOfFullArea(benchmark::State& state)
{
    auto view = makeCanvas(50);
    view->setBackingScaleFactor(1.0);
    view->setImage(screenshot());
    view->setSelectedRect({0, 0, kWidth, kHeight});
    const QImage cropped = view->croppedImageRepresentation();
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = os::desktop::pngData(cropped).size();
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PNGEncodingOfFullArea)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole 4K area as an editor holds it for Copy, the area tool put away:
// the busy picture (without alpha, as a screen grab is) alone, or with a
// point with a comment (so the card has its list), a rectangle and an arrow.
std::unique_ptr<VLDrawView> copyCanvas(bool annotated)
{
    auto view = std::make_unique<VLDrawView>();
    view->resize(kWidth, kHeight);
    view->setBackingScaleFactor(1.0);
    view->setImage(screenshot().convertToFormat(QImage::Format_RGB32));
    view->setSelectedRect({0, 0, kWidth, kHeight});
    view->setMode(VLDrawModeMoveArea);
    auto point = std::make_shared<VLDrawItem>();
    point->setType(VLDrawModePoint);
    point->setStartPoint({900, 700});
    point->setBounds({900, 700, 32, 32});
    point->setText(QStringLiteral("this button is cut off"));
    auto rectangle = std::make_shared<VLDrawItem>();
    rectangle->setType(VLDrawModeRectangle);
    rectangle->setColor(QColor(255, 59, 48));
    rectangle->setBounds({1200, 800, 600, 300});
    auto arrow = std::make_shared<VLDrawItem>();
    arrow->setType(VLDrawModeArrow);
    arrow->setColor(QColor(0, 122, 255));
    arrow->setStartPoint({2400, 1500});
    arrow->setEndPoint({1850, 1150});
    if (annotated)
        for (const auto& item : {point, rectangle, arrow})
            view->addObjectToList(item);
    return view;
}

// Copy of a whole 4K area (copyCanvas) as the Copy button runs it: from the click until the clipboard offers
// image/png, the main thread waiting in its event loop meanwhile. The longest
// the main thread was kept at once (the click's own handling, or the gap
// between two beats of a 1 ms timer, which the gap includes) is
// "longest_main_block_ms", the worst of all iterations.
void BM_CopyOfWholeArea(benchmark::State& state)
{
    // The copy's end comes back through the main queue, as in the application.
    static const bool executor = (os::desktop::installQtMainExecutor(), true);
    benchmark::DoNotOptimize(executor);
    auto view = copyCanvas(state.range(0) != 0);
    QClipboard* clipboard = QGuiApplication::clipboard();
    using Clock = std::chrono::steady_clock;
    Clock::duration longest{};
    const auto offered = [clipboard] {
        const QMimeData* data = clipboard->mimeData();
        return data != nullptr && data->hasFormat("image/png");
    };
    // The click is the media system's to play, silent here: without a sound
    // server Qt Multimedia can hold the main thread for a second while it
    // tries to reach one.
    static os::desktop::RecordingSoundPlayer silent;
    os::desktop::SoundPlayer::setShared(&silent);
    // One Copy first, unmeasured: what is set up once a run (the list's
    // font) is no Copy's cost.
    static const bool warm = [] {
        auto small = copyCanvas(true);
        small->setSelectedRect({0, 0, 200, 100});
        small->copy();
        while (PictureCopy::inFlight() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return true;
    }();
    benchmark::DoNotOptimize(warm);
    for (auto _ : state) {
        clipboard->clear();
        const Clock::time_point start = Clock::now();
        view->copy();
        Clock::time_point last = Clock::now();
        longest = std::max(longest, last - start);
        // The loop waits for events as the application's does; a heartbeat
        // every millisecond finds how long the main thread was kept between
        // two turns.
        QEventLoop loop;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const Clock::time_point now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
        });
        QObject::connect(clipboard, &QClipboard::dataChanged, &loop, [&] {
            if (offered())
                loop.quit();
        });
        heartbeat.start();
        if (!offered())
            loop.exec();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["longest_main_block_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    os::desktop::SoundPlayer::setShared(nullptr);
    state.SetLabel(state.range(0) != 0 ? "annotated" : "bare");
}
BENCHMARK(BM_CopyOfWholeArea)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Copy's floor: the PNG encoding of the same card (the picture Copy puts on
// the clipboard), made once beforehand.
void BM_PNGEncodingOfCopiedCard(benchmark::State& state)
{
    const QImage card = copyCanvas(state.range(0) != 0)->formImage();
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = os::desktop::pngData(card).size();
    state.counters["png_bytes"] = static_cast<double>(bytes);
    state.SetLabel(state.range(0) != 0 ? "annotated" : "bare");
}
BENCHMARK(BM_PNGEncodingOfCopiedCard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const bench::QtRuntimeFolder runtime;
    return runOffscreenQtBenchmarks(argc, argv);
}
