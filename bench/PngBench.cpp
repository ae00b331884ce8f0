// The PNG of a busy 4K desktop: our encoder (its chosen level and filters,
// and a table of the others it was chosen from) beside libpng at level 1 with
// its adaptive filters over the same rows (the floor to beat) and Qt's own
// writer (the level-6 file the application wrote before, the size to keep).
#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdlib>
#include <vector>

#include <QBuffer>
#include <QGuiApplication>

#include "bench/BusyDesktop.h"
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

// libpng at level 1 with all five filters chosen per row, over RGB rows
// prepared before the clock starts.
void BM_LibpngLevel1Adaptive(benchmark::State& state)
{
    const QImage rgb = picture().convertToFormat(QImage::Format_RGB888);
    std::vector<png_bytep> rows(static_cast<std::size_t>(rgb.height()));
    for (int y = 0; y < rgb.height(); ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(rgb.constScanLine(y));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<unsigned char> out;
        out.reserve(4 << 20);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png)) != 0) {
            state.SkipWithError("libpng failed");
            png_destroy_write_struct(&png, &info);
            return;
        }
        png_set_write_fn(png, &out, appendToVector, nullptr);
        png_set_IHDR(png, info, static_cast<png_uint_32>(rgb.width()), static_cast<png_uint_32>(rgb.height()), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        bytes = out.size();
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
    QGuiApplication app(argc, argv);
    picture(); // drawn before any clock runs
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
