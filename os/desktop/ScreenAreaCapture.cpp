#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include "os/base/Log.h"
#include "os/desktop/AreaCapture.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/ImageData.h"

namespace os::desktop {
namespace {

constexpr const char* kOverlayName = "AreaCaptureOverlay";
const QColor kShade(0, 0, 0, 100);
const QColor kSelectionEdge(255, 255, 255);

// One screen's overlay: the still picture of that screen, the selection
// drawn over it. It reports once: the selected rectangle in the picture's
// pixels, or none.
class AreaOverlay final : public QWidget {
public:
    using Finished = std::function<void(AreaOverlay& overlay, std::optional<QRect> pixels)>;

    AreaOverlay(QScreen& screen, QPixmap picture, Finished finished)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          picture_(std::move(picture)), finished_(std::move(finished))
    {
        setObjectName(kOverlayName);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::CrossCursor);
        setFocusPolicy(Qt::StrongFocus);
        setScreen(&screen);
        setGeometry(screen.geometry());
    }

    const QPixmap& picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.drawPixmap(rect(), picture_);
        const QRect selection = selectionInPoints().toAlignedRect();
        if (selection.isEmpty()) {
            painter.fillRect(rect(), kShade);
            return;
        }
        // Shade all but the selection, then edge it.
        const QRegion outside = QRegion(rect()).subtracted(selection);
        for (const QRect& part : outside)
            painter.fillRect(part, kShade);
        painter.setPen(QPen(kSelectionEdge, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(selection.adjusted(0, 0, -1, -1));
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        anchor_ = current_ = clamped(event->position());
        dragging_ = true;
        update();
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!dragging_)
            return;
        current_ = clamped(event->position());
        update();
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (!dragging_ || event->button() != Qt::LeftButton)
            return;
        current_ = clamped(event->position());
        dragging_ = false;
        finish(selectionInPixels());
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape)
            finish(std::nullopt);
    }

    // Closed from outside (the window manager's close): the capture is
    // cancelled, or its caller would wait for an answer that never comes and
    // every later capture would be refused as still running.
    void closeEvent(QCloseEvent* event) override
    {
        finish(std::nullopt);
        QWidget::closeEvent(event);
    }

private:
    QPointF clamped(QPointF point) const
    {
        return {std::clamp(point.x(), 0.0, static_cast<double>(width())),
                std::clamp(point.y(), 0.0, static_cast<double>(height()))};
    }

    QRectF selectionInPoints() const { return QRectF(anchor_, current_).normalized(); }

    // The selection in the picture's pixels; none for a click (no area). The
    // scale is the picture's own over the overlay's size, so a screen with a
    // device pixel ratio above 1 yields all of its pixels.
    std::optional<QRect> selectionInPixels() const
    {
        if (width() <= 0 || height() <= 0)
            return std::nullopt;
        const double sx = picture_.width() / static_cast<double>(width());
        const double sy = picture_.height() / static_cast<double>(height());
        const QRectF points = selectionInPoints();
        const int left = static_cast<int>(std::lround(points.left() * sx));
        const int top = static_cast<int>(std::lround(points.top() * sy));
        const int right = static_cast<int>(std::lround(points.right() * sx));
        const int bottom = static_cast<int>(std::lround(points.bottom() * sy));
        const QRect pixels = QRect(left, top, right - left, bottom - top).intersected(picture_.rect());
        if (pixels.isEmpty())
            return std::nullopt;
        return pixels;
    }

    void finish(std::optional<QRect> pixels)
    {
        if (finished_)
            std::exchange(finished_, nullptr)(*this, pixels);
    }

    QPixmap picture_;
    Finished finished_;
    QPointF anchor_;
    QPointF current_;
    bool dragging_ = false;
};

class ScreenAreaCapture final : public AreaCapture {
public:
    ~ScreenAreaCapture() override
    {
        for (const QPointer<AreaOverlay>& overlay : overlays_)
            delete overlay.data();
    }

    void captureArea(Completion done) override
    {
        if (!overlays_.empty()) {
            os::log("Area capture already running");
            done(std::nullopt);
            return;
        }
        // Every picture is taken before the first overlay covers its screen.
        std::vector<std::pair<QScreen*, QPixmap>> pictures;
        for (QScreen* screen : QGuiApplication::screens()) {
            QPixmap picture = screen->grabWindow(0);
            if (picture.isNull())
                os::log("Area capture: no picture of screen " + screen->name().toStdString());
            else
                pictures.emplace_back(screen, std::move(picture));
        }
        if (pictures.empty()) {
            os::log("Area capture: no screen to capture");
            done(std::nullopt);
            return;
        }
        done_ = std::move(done);
        for (auto& [screen, picture] : pictures) {
            auto* overlay = new AreaOverlay(*screen, std::move(picture),
                                            [this](AreaOverlay& from, std::optional<QRect> pixels) {
                                                finished(from, pixels);
                                            });
            overlays_.emplace_back(overlay);
            overlay->showFullScreen();
            overlay->raise();
        }
        // The overlay under the pointer takes the keyboard, for Escape.
        AreaOverlay* focused = overlays_.front();
        for (const QPointer<AreaOverlay>& overlay : overlays_)
            if (overlay->geometry().contains(QCursor::pos()))
                focused = overlay;
        focused->activateWindow();
        focused->setFocus(Qt::OtherFocusReason);
    }

private:
    void finished(AreaOverlay& from, std::optional<QRect> pixels)
    {
        std::optional<QByteArray> png;
        if (pixels) {
            const QImage image = from.picture().copy(*pixels).toImage();
            QByteArray bytes = pngData(image);
            if (bytes.isEmpty()) {
                os::log("Area capture: the picture could not be encoded as PNG");
            } else {
                Pasteboard& pasteboard = Pasteboard::general();
                pasteboard.clearContents();
                pasteboard.writeImages({image});
                png = std::move(bytes);
            }
        }
        closeOverlays();
        if (Completion done = std::exchange(done_, nullptr))
            done(std::move(png));
    }

    // Called from inside an overlay's event handler: the overlays go once
    // control is back in the event loop.
    void closeOverlays()
    {
        for (const QPointer<AreaOverlay>& overlay : overlays_) {
            if (overlay) {
                overlay->hide();
                overlay->deleteLater();
            }
        }
        overlays_.clear();
    }

    std::vector<QPointer<AreaOverlay>> overlays_;
    Completion done_;
};

} // namespace

std::unique_ptr<AreaCapture> makeScreenAreaCapture()
{
    return std::make_unique<ScreenAreaCapture>();
}

} // namespace os::desktop
