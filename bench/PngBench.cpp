// The PNG of a busy 4K desktop: our encoder (its chosen level and filters,
// and a table of the others it was chosen from) beside libpng at level 1 with
// its adaptive filters over the same rows (the floor to beat) and Qt's own
// writer (the level-6 file the application wrote before, the size to keep).
// On one core, our encoder in one piece beside libpng with our level, filter
// and strategy, both reading the picture's own rows: the same work, one
// thread each, pinned to the same core.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// for medians of subject and floor taken in turns.
#include <benchmark/benchmark.h>

#include <png.h>
#include <pthread.h>
#include <sched.h>
#include <zlib.h>

#include <cstdlib>
#include <vector>

#include <QBuffer>
#include <QGuiApplication>

#include "bench/BusyDesktop.h"
#include "bench/QtRuntimeFolder.h"
#include "os/desktop/PngEncoder.h"

namespace {

using os::desktop::PngEncoder;

const QImage& picture()
{
    static const QImage image = bench::busyDesktop();
    return image;
}

void BM_KestrinEncoder(benchmark::State& state)
{
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = PngEncoder::encode(picture()).size();
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KestrinEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The choice: levels and filters, on one core (the CPU time of one piece).
void BM_KestrinEncoderChoices(benchmark::State& state)
{
    PngEncoder::Options options;
    options.pieces = 1;
    options.level = static_cast<int>(state.range(0));
    options.filter = static_cast<PngEncoder::Filter>(state.range(1));
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = PngEncoder::encode(picture(), options).size();
    state.counters["png_bytes"] = static_cast<double>(bytes);
    static const char* const kFilters[] = {"adaptive", "none", "sub", "up", "average", "paeth"};
    state.SetLabel("level " + std::to_string(options.level) + ", " + kFilters[state.range(1)]);
}
BENCHMARK(BM_KestrinEncoderChoices)
    ->ArgsProduct({{1, 2, 3, 4, 6}, {0, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond);

// A given number of pieces (1: the calling thread alone): what the cores add.
void BM_KestrinEncoderPieces(benchmark::State& state)
{
    PngEncoder::Options options;
    options.pieces = static_cast<int>(state.range(0));
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = PngEncoder::encode(picture(), options).size();
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KestrinEncoderPieces)->RangeMultiplier(2)->Range(1, 32)->Unit(benchmark::kMillisecond)->UseRealTime();

void appendToVector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng's settings for one PNG of opaque rows, written as 8-bit RGB.
struct LibpngSettings {
    int level = 1;
    int filters = PNG_ALL_FILTERS;
    int strategy = -1;       // -1: libpng's own choice
    bool fromArgb32 = false; // the rows are the picture's own (B, G, R, A bytes), else RGB
};

std::vector<png_bytep> rowsOf(const QImage& image)
{
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.constScanLine(y));
    return rows;
}

// The size of the PNG libpng writes of `rows`; 0 when it failed.
std::size_t libpngEncode(std::vector<png_bytep>& rows, int width, const LibpngSettings& settings)
{
    std::vector<unsigned char> out;
    out.reserve(4 << 20);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_write_fn(png, &out, appendToVector, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(rows.size()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, settings.level);
    if (settings.strategy >= 0)
        png_set_compression_strategy(png, settings.strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
    png_write_info(png, info);
    if (settings.fromArgb32) {
        // Little-endian 0xAARRGGBB is B, G, R, A in memory.
        png_set_bgr(png);
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    }
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

// The calling thread on one core (the first it may use) for the scope's life.
class OnOneCore {
public:
    OnOneCore()
    {
        CPU_ZERO(&before_);
        pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                core_ = cpu;
                break;
            }
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~OnOneCore() { pthread_setaffinity_np(pthread_self(), sizeof before_, &before_); }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

    bool pinned() const { return pinned_; }
    int core() const { return core_; }

private:
    cpu_set_t before_;
    bool pinned_ = false;
    int core_ = -1;
};

// Our encoder with its own level and filter in one piece: the calling thread
// alone, on one core.
void BM_OneCore_KestrinEncoder(benchmark::State& state)
{
    const OnOneCore core;
    if (!core.pinned()) {
        state.SkipWithError("could not pin the thread");
        return;
    }
    PngEncoder::Options options;
    options.pieces = 1;
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = PngEncoder::encode(picture(), options).size();
    state.counters["png_bytes"] = static_cast<double>(bytes);
    state.SetLabel("core " + std::to_string(core.core()));
}
BENCHMARK(BM_OneCore_KestrinEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor on one core: libpng with the same level, filter and deflate
// strategy, reading the same premultiplied (opaque) rows through its own
// byte-order and filler transforms, so it does the whole of the same job.
void BM_OneCore_LibpngSameSettings(benchmark::State& state)
{
    const OnOneCore core;
    if (!core.pinned()) {
        state.SkipWithError("could not pin the thread");
        return;
    }
    const QImage& image = picture();
    const PngEncoder::Options ours;
    if (ours.filter != PngEncoder::Filter::Sub) {
        state.SkipWithError("the encoder's filter changed: change the floor's too");
        return;
    }
    std::vector<png_bytep> rows = rowsOf(image);
    const LibpngSettings settings{ours.level, PNG_FILTER_SUB, Z_DEFAULT_STRATEGY, true};
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = libpngEncode(rows, image.width(), settings);
        if (bytes == 0) {
            state.SkipWithError("libpng failed");
            return;
        }
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
    state.SetLabel("core " + std::to_string(core.core()));
}
BENCHMARK(BM_OneCore_LibpngSameSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

// libpng at level 1 with all five filters chosen per row, over RGB rows
// prepared before the clock starts.
void BM_LibpngLevel1Adaptive(benchmark::State& state)
{
    const QImage rgb = picture().convertToFormat(QImage::Format_RGB888);
    std::vector<png_bytep> rows = rowsOf(rgb);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = libpngEncode(rows, rgb.width(), LibpngSettings{});
        if (bytes == 0) {
            state.SkipWithError("libpng failed");
            return;
        }
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibpngLevel1Adaptive)->Unit(benchmark::kMillisecond)->UseRealTime();

// Qt's PNG writer at its default level (6), as the application used it.
void BM_QtWriterLevel6(benchmark::State& state)
{
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture().save(&buffer, "PNG");
        bytes = png.size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QtWriterLevel6)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QPA_FONTDIR", "/usr/share/fonts/truetype/dejavu", 0);
    const bench::QtRuntimeFolder runtime;
    QGuiApplication app(argc, argv);
    picture(); // drawn before any clock runs
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
