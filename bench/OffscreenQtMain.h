#pragma once

#include <cstdlib>

#include <QApplication>

#include <benchmark/benchmark.h>

// The main() of a benchmark that needs widgets: a QApplication on the
// offscreen platform with the DejaVu fonts, then the benchmarks asked for.
inline int runOffscreenQtBenchmarks(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QPA_FONTDIR", "/usr/share/fonts/truetype/dejavu", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
