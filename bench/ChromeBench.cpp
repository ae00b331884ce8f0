// Figures of the custom window chrome: repainting a wide title bar at scale 2
// beside one gradient fill of the same area, and one live-resize step of the
// custom-chrome window beside a plain frameless widget's.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <QApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "app/widgets/INAppStoreWindow.h"
#include "app/widgets/WindowDressing.h"
#include "bench/OffscreenQtMain.h"
#include "bench/QtRuntimeFolder.h"

namespace {

constexpr int kBarWidth = 1000;
constexpr int kBarHeight = 38;

QImage scaleTwoPicture(QSize points)
{
    QImage image(points * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    return image;
}

// The bar of a dressed window with its pattern overlay and title.
void BM_TitleBarRepaint(benchmark::State& state)
{
    INAppStoreWindow::setAppKitVersion(1200);
    INAppStoreWindow window(QRectF(0, 0, kBarWidth, 300));
    dressAppStoreWindow(window, QStringLiteral("Upload Settings"), kBarHeight);
    QWidget& bar = *window.titleBarView();
    QImage image = scaleTwoPicture(bar.size());
    for (auto _ : state) {
        bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_TitleBarRepaint)->Unit(benchmark::kMicrosecond);

// The reference: one linear gradient filling the same picture.
void BM_GradientFillReference(benchmark::State& state)
{
    QImage image = scaleTwoPicture(QSize(kBarWidth, kBarHeight));
    QLinearGradient gradient(QPointF(0, kBarHeight), QPointF(0, 0));
    gradient.setStops(INAppStoreWindow::defaultTitleBarGradient(true));
    for (auto _ : state) {
        QPainter painter(&image);
        painter.fillRect(QRectF(0, 0, kBarWidth, kBarHeight), gradient);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_GradientFillReference)->Unit(benchmark::kMicrosecond);

QWidget* content()
{
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->addWidget(new QLabel(QStringLiteral("Projects")));
    column->addWidget(new QLabel(QStringLiteral("Public screenshot")));
    return view;
}

// One step of a live resize: the new frame, its layout and a repaint.
void BM_LiveResizeStep(benchmark::State& state)
{
    INAppStoreWindow window(QRectF(0, 0, 600, 400));
    window.setContentView(content());
    dressAppStoreWindow(window, QStringLiteral("Upload Settings"));
    window.show();
    QImage image = scaleTwoPicture(QSize(700, 500));
    int step = 0;
    for (auto _ : state) {
        QRectF frame = window.frame();
        frame.setWidth(600 + (step++ % 50));
        window.setFrame(frame, true);
        window.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_LiveResizeStep)->Unit(benchmark::kMicrosecond);

// The reference: a plain frameless widget with the same content.
void BM_LiveResizeStepPlainReference(benchmark::State& state)
{
    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    // A repaint draws the window's background, as the custom window's does.
    window.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(content());
    window.resize(600, 438);
    window.show();
    QImage image = scaleTwoPicture(QSize(700, 500));
    int step = 0;
    for (auto _ : state) {
        window.resize(600 + (step++ % 50), 438);
        QApplication::sendPostedEvents();
        window.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_LiveResizeStepPlainReference)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    const bench::QtRuntimeFolder runtime;
    return runOffscreenQtBenchmarks(argc, argv);
}
