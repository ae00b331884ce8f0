/*
 * Makes a frameless top-level QWidget act as a window whose frames use a y-up space, converting
 * each frame to and from Qt's space through flipped, toScreen and fromScreen. The widget lays out
 * its own title bar, the title-bar accessories, an optional toolbar, the standard buttons and the
 * content view. layoutStandardTitlebar runs before layoutContentView because the content's height
 * depends on the bar and toolbar heights. Qt's move, resize, activation, state and close events
 * are funnelled into announce, which asks the delegate and then posts the matching notification.
 * frameMayHaveChanged compares against lastFrame_ so that each real change is announced once.
 */
#include "app/widgets/FramelessWindow.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolBar>

#include "os/base/NotificationCenter.h"

namespace {

// The function-local static is shared by every window and is empty until setMouseLocationSource
// fills it, so mouseLocation falls back to the cursor.
std::function<QPointF()>& mouseLocationSource()
{
    static std::function<QPointF()> source;
    return source;
}

// The primary screen's place on the desktop, Qt's space: AppKit's origin is
// its bottom-left corner.
QRect primaryScreenGeometry()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen the empty rectangle makes the conversions flip about height 0 with
    // origin 0.
    return screen != nullptr ? screen->geometry() : QRect();
}

// The screen a window of `frame` (Qt's space) opens on: the one it covers
// most, else the one nearest its centre, else the primary one.
QScreen* screenHolding(const QRect& frame)
{
    QScreen* best = nullptr;
    long long bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->geometry().intersected(frame);
        // The area is computed in long long so that the product of two large int sides cannot
        // overflow. Only a strictly larger area replaces the best, so on a tie the earlier screen
        // in screens() wins.
        const long long area = static_cast<long long>(common.width()) * common.height();
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    if (best == nullptr)
        best = QGuiApplication::screenAt(frame.center());
    return best != nullptr ? best : QGuiApplication::primaryScreen();
}

const char* notificationName(WindowDelegateMethod method)
{
    switch (method) {
    case WindowDelegateMethod::windowDidResize: return FramelessWindow::kDidResizeNotification;
    case WindowDelegateMethod::windowDidMove: return FramelessWindow::kDidMoveNotification;
    case WindowDelegateMethod::windowDidBecomeKey: return FramelessWindow::kDidBecomeKeyNotification;
    case WindowDelegateMethod::windowDidResignKey: return FramelessWindow::kDidResignKeyNotification;
    case WindowDelegateMethod::windowDidBecomeMain: return FramelessWindow::kDidBecomeMainNotification;
    case WindowDelegateMethod::windowDidResignMain: return FramelessWindow::kDidResignMainNotification;
    case WindowDelegateMethod::windowDidMiniaturize: return FramelessWindow::kDidMiniaturizeNotification;
    case WindowDelegateMethod::windowWillEnterFullScreen: return FramelessWindow::kWillEnterFullScreenNotification;
    case WindowDelegateMethod::windowDidEnterFullScreen: return FramelessWindow::kDidEnterFullScreenNotification;
    case WindowDelegateMethod::windowWillExitFullScreen: return FramelessWindow::kWillExitFullScreenNotification;
    case WindowDelegateMethod::windowDidExitFullScreen: return FramelessWindow::kDidExitFullScreenNotification;
    case WindowDelegateMethod::windowDidEndSheet: return FramelessWindow::kDidEndSheetNotification;
    case WindowDelegateMethod::windowWillClose: return FramelessWindow::kWillCloseNotification;
    // windowWillPositionSheet is a query answered by the delegate, so it has no notification and
    // announce posts nothing for it.
    case WindowDelegateMethod::windowWillPositionSheet: return nullptr;
    }
    // This is reached only by values outside the enumerators.
    return nullptr;
}

// The standard buttons, drawn by this window: a coloured disc with its sign
// while the mouse is over the row.
class StandardWindowButton : public QAbstractButton {
public:
    StandardWindowButton(FramelessWindow::ButtonKind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind)
    {
        setFocusPolicy(Qt::NoFocus);
        // WA_Hover makes Qt deliver the enter and leave events below, which repaint so the sign
        // appears and disappears.
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The disc is coloured only while its window is active and the button is enabled; the sign
        // shows only under the mouse.
        const bool active = window() != nullptr && window()->isActiveWindow();
        FramelessWindow::drawButtonFace(painter, QRectF(rect()), kind_, active && isEnabled(), isDown(), underMouse());
    }
    void enterEvent(QEnterEvent* event) override
    {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    FramelessWindow::ButtonKind kind_;
};

// The standard title bar: a flat bar with its separator and the centred title,
// unless the window draws its own bar under it.
class StandardTitlebarView : public QWidget {
public:
    explicit StandardTitlebarView(FramelessWindow& window) : QWidget(&window), window_(window)
    {
        // The bar takes no mouse events, so they reach whatever lies under it in the window.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // This is set through setDrawsStandardTitlebar; when false nothing is painted, leaving a
    // window's own bar visible.
    bool draws = true;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!draws)
            return;
        QPainter painter(this);
        const bool active = window_.isMainWindow();
        painter.fillRect(rect(), active ? QColor(232, 232, 232) : QColor(246, 246, 246));
        painter.fillRect(QRect(0, height() - 1, width(), 1), active ? QColor(190, 190, 190) : QColor(210, 210, 210));
        // With no title to show, the background and the one-pixel separator are still painted.
        if (window_.titleHidden() || window_.title().isEmpty())
            return;
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        painter.setFont(font);
        painter.setPen(QColor(56, 56, 56, active ? 255 : 128));
        // The title is centred in the standard 22-high band only, never in the accessory area
        // below it.
        painter.drawText(QRect(0, 0, width(), static_cast<int>(FramelessWindow::kTitleBarHeight)), Qt::AlignCenter,
                         window_.title());
    }

private:
    FramelessWindow& window_;
};

} // namespace

FramelessWindow::FramelessWindow(QRectF contentRect, unsigned styleMask, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), styleMask_(styleMask)
{
    // With the background auto-filled, the palette colour shows wherever no child paints.
    setAttribute(Qt::WA_NoSystemBackground, false);
    setAutoFillBackground(true);
    titlebarView_ = new StandardTitlebarView(*this);
    titlebarView_->setObjectName(QStringLiteral("titlebarView"));
    // Buttons exist only for the mask bits given here; the resizable bit brings both zoom and full
    // screen.
    if ((styleMask & kClosableWindowMask) != 0)
        makeStandardButton(ButtonKind::close);
    if ((styleMask & kMiniaturizableWindowMask) != 0)
        makeStandardButton(ButtonKind::miniaturize);
    if ((styleMask & kResizableWindowMask) != 0) {
        makeStandardButton(ButtonKind::zoom);
        makeStandardButton(ButtonKind::fullScreen);
    }
    contentView_ = new QWidget(this);
    // The bar adds to the frame only when the window is titled without full-size content: with the
    // default mask, content 480×270 gives a frame of 480×292. The origin stays bottom-left, so the
    // bar is added above the content.
    const double barHeight = (styleMask & kTitledWindowMask) != 0 && (styleMask & kFullSizeContentViewWindowMask) == 0
                                 ? kTitleBarHeight
                                 : 0.0;
    QRectF frameRect = contentRect;
    frameRect.setHeight(contentRect.height() + barHeight);
    // The window is still hidden here, so setFrame also lays out the bar and the content view.
    setFrame(frameRect, false);
    layoutStandardTitlebar();
}

FramelessWindow::~FramelessWindow() = default;

QAbstractButton* FramelessWindow::makeStandardButton(ButtonKind kind)
{
    auto* button = new StandardWindowButton(kind, this);
    button->resize(kButtonSize.toSize());
    // The slot is the kind's numeric value (0, 1, 2 or 7), which fits the array of eight. The
    // window is the parent, so Qt deletes the button with it.
    standardButtons_[static_cast<std::size_t>(kind)] = button;
    switch (kind) {
    case ButtonKind::close: connect(button, &QAbstractButton::clicked, this, [this] { performClose(); }); break;
    case ButtonKind::miniaturize: connect(button, &QAbstractButton::clicked, this, [this] { miniaturize(); }); break;
    case ButtonKind::zoom: connect(button, &QAbstractButton::clicked, this, [this] { zoom(); }); break;
    case ButtonKind::fullScreen:
        connect(button, &QAbstractButton::clicked, this, [this] { toggleFullScreen(); });
        break;
    // A document button gets no action.
    case ButtonKind::document: break;
    }
    return button;
}

void FramelessWindow::drawButtonFace(QPainter& painter, const QRectF& bounds, ButtonKind kind, bool coloured,
                                     bool pressed, bool sign)
{
    // The painter's state is saved and restored, so callers keep their pen, brush and hints.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // For the 14×16 button size the disc is 12 across, inset 1 horizontally and 2 vertically.
    const double diameter = std::min(bounds.width(), bounds.height()) - 2.0;
    const QRectF disc(bounds.x() + (bounds.width() - diameter) / 2, bounds.y() + (bounds.height() - diameter) / 2,
                      diameter, diameter);
    QColor fill(0xd0, 0xd0, 0xd0);
    if (coloured) {
        switch (kind) {
        case ButtonKind::close: fill = QColor(0xfc, 0x61, 0x5d); break;
        case ButtonKind::miniaturize: fill = QColor(0xfd, 0xbc, 0x40); break;
        case ButtonKind::zoom: fill = QColor(0x34, 0xc7, 0x48); break;
        default: fill = QColor(0x9a, 0x9a, 0x9a); break;
        }
    }
    // darker(130) brings a pressed fill to about 77% brightness; the outline is always darker than
    // the fill.
    if (pressed)
        fill = fill.darker(130);
    painter.setPen(QPen(fill.darker(120), 0.5));
    painter.setBrush(fill);
    painter.drawEllipse(disc);
    if (sign) {
        painter.setPen(QPen(QColor(0, 0, 0, 150), 1.2));
        const QPointF c = disc.center();
        // r is a quarter of the diameter, so a 12-pixel disc gets a sign 6 pixels wide.
        const double r = diameter / 4;
        switch (kind) {
        case ButtonKind::close:
            painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
            painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
            break;
        case ButtonKind::miniaturize: painter.drawLine(c + QPointF(-r, 0), c + QPointF(r, 0)); break;
        case ButtonKind::zoom:
            painter.drawLine(c + QPointF(-r, 0), c + QPointF(r, 0));
            painter.drawLine(c + QPointF(0, -r), c + QPointF(0, r));
            break;
        default: painter.drawRect(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r)); break;
        }
    }
    painter.restore();
}

QRectF FramelessWindow::flipped(const QRectF& rect, double height)
{
    // This is its own inverse: y 10, h 20 in a height of 100 gives 70, and 70 gives 10 again.
    return QRectF(rect.x(), height - rect.y() - rect.height(), rect.width(), rect.height());
}

QRectF FramelessWindow::fromScreen(const QRectF& rect, const QRect& primary)
{
    // The rectangle is shifted to the primary screen's origin and flipped by its height. For a
    // primary screen at 0,0 of 1920×1080, Qt's (100, 50, 400×300) becomes y 1080−50−300 = 730.
    return flipped(rect.translated(-primary.x(), -primary.y()), primary.height());
}

QRectF FramelessWindow::toScreen(const QRectF& frame, const QRect& primary)
{
    // This undoes fromScreen: the frame is flipped first and then shifted back by the primary
    // screen's origin.
    return flipped(frame, primary.height()).translated(primary.x(), primary.y());
}

QRectF FramelessWindow::fromScreen(const QRectF& rect) { return fromScreen(rect, primaryScreenGeometry()); }

QRectF FramelessWindow::toScreen(const QRectF& frame) { return toScreen(frame, primaryScreenGeometry()); }

QRect FramelessWindow::wholeOnScreen(const QRect& frame, const QRect& area)
{
    // An empty area, such as when no screen is found, leaves the frame where it is.
    if (area.isEmpty())
        return frame;
    // Too large a window keeps its top left corner (and its bar) on the screen.
    const int x = std::max(area.left(), std::min(frame.x(), area.x() + area.width() - frame.width()));
    // The min pulls the far edge inside and the max then pins the near edge. In an area 1920 wide,
    // x 1800 with width 400 becomes 1520; width 2000 gives min −80, and the max makes it 0.
    const int y = std::max(area.top(), std::min(frame.y(), area.y() + area.height() - frame.height()));
    return QRect(QPoint(x, y), frame.size());
}

QRectF FramelessWindow::frame() const
{
    // The window has no system frame, so its geometry is the whole frame.
    return fromScreen(QRectF(geometry()));
}

void FramelessWindow::setFrame(const QRectF& frame, bool display)
{
    const QRect qt = toScreen(frame).toRect();
    // Geometry is set only on a real change, so an unchanged frame causes no move or resize
    // events.
    if (qt != geometry())
        setGeometry(qt);
    // Hidden windows get their resize event only when shown: lay out now.
    if (!isVisible()) {
        layoutStandardTitlebar();
        layoutContentView();
    }
    // The move and resize events that setGeometry causes call this too; the lastFrame_ check keeps
    // the same change from being announced twice.
    frameMayHaveChanged();
    if (display)
        update();
}

void FramelessWindow::setFrameOrigin(QPointF origin)
{
    QRectF next = frame();
    // The size is kept and the bottom-left corner moves.
    next.moveTo(origin);
    setFrame(next, false);
}

QRectF FramelessWindow::contentRectForFrameRect(const QRectF& frame, unsigned styleMask)
{
    QRectF content = frame;
    if ((styleMask & kTitledWindowMask) != 0 && (styleMask & kFullSizeContentViewWindowMask) == 0
        && (styleMask & kFullScreenWindowMask) == 0)
        content.setHeight(std::max(0.0, frame.height() - kTitleBarHeight));
    return content;
}

QRectF FramelessWindow::contentRectForFrameRect(const QRectF& frame) const
{
    QRectF content = contentRectForFrameRect(frame, styleMask_);
    // With full-size content the toolbar and accessories overlap the content and take nothing from
    // it.
    if ((styleMask_ & kFullSizeContentViewWindowMask) == 0) {
        double extra = visibleToolbarHeight();
        for (const TitlebarAccessoryViewController& accessory : accessories_)
            extra += accessory.view != nullptr ? accessory.view->height() : 0;
        content.setHeight(std::max(0.0, content.height() - extra));
    }
    return content;
}

void FramelessWindow::setContentView(QWidget* view)
{
    // Passing the current view again does nothing.
    if (view == contentView_)
        return;
    if (view != nullptr) {
        view->setParent(this);
        view->show();
        // The content view is lowered so the bars and buttons created earlier stay above it.
        view->lower();
    }
    if (contentView_ != nullptr && contentView_ != view)
        contentView_->hide();
    contentView_ = view;
    layoutContentView();
}

QRectF FramelessWindow::frameOfChild(const QWidget& child) const
{
    // mapTo takes nested children into this window's Qt space before the flip by the window's
    // height.
    QRectF qt(child.mapTo(this, QPointF(0, 0)), QSizeF(child.size()));
    return flipped(qt, height());
}

void FramelessWindow::setFrameOfChild(QWidget& child, const QRectF& frame) const
{
    QRectF qt = flipped(frame, height());
    if (child.parentWidget() != nullptr && child.parentWidget() != this)
        qt.moveTo(child.parentWidget()->mapFrom(this, qt.topLeft()));
    child.setGeometry(qt.toRect());
}

double FramelessWindow::titlebarViewHeight() const
{
    // An untitled window has a zero-height bar, which layoutStandardTitlebar hides. The toolbar is
    // never part of this height.
    if ((styleMask_ & kTitledWindowMask) == 0)
        return 0;
    double height = kTitleBarHeight;
    for (const TitlebarAccessoryViewController& accessory : accessories_) {
        if (accessory.view == nullptr)
            continue;
        // In full screen an accessory counts at least its fullScreenMinHeight.
        height += isFullScreen() ? std::max<double>(accessory.view->height(), accessory.fullScreenMinHeight)
                                 : accessory.view->height();
    }
    return height;
}

void FramelessWindow::setDrawsStandardTitlebar(bool draws)
{
    // The static_cast holds because the constructor always makes titlebarView_ a
    // StandardTitlebarView.
    static_cast<StandardTitlebarView*>(titlebarView_)->draws = draws;
    titlebarView_->update();
}

void FramelessWindow::setStyleMask(unsigned mask)
{
    // The buttons stay as the constructor made them; only the layout follows the new mask.
    styleMask_ = mask;
    layoutStandardTitlebar();
    layoutContentView();
    update();
}

QAbstractButton* FramelessWindow::standardWindowButton(ButtonKind kind) const
{
    return standardButtons_[static_cast<std::size_t>(kind)];
}

bool FramelessWindow::isKeyWindow() const
{
    return isActiveWindow();
}

bool FramelessWindow::isMainWindow() const
{
    // Key and main are both answered by Qt's active window, so they change together.
    return isActiveWindow();
}

void FramelessWindow::becomeKeyWindow()
{
    // These four only announce; changeEvent calls them in pairs when activation changes.
    announce(WindowDelegateMethod::windowDidBecomeKey);
}

void FramelessWindow::resignKeyWindow()
{
    announce(WindowDelegateMethod::windowDidResignKey);
}

void FramelessWindow::becomeMainWindow()
{
    announce(WindowDelegateMethod::windowDidBecomeMain);
}

void FramelessWindow::resignMainWindow()
{
    announce(WindowDelegateMethod::windowDidResignMain);
}

void FramelessWindow::setTitle(const QString& title)
{
    setWindowTitle(title);
    update();
}

void FramelessWindow::setTitleHidden(bool hidden)
{
    titleHidden_ = hidden;
    update();
}

void FramelessWindow::setMinSize(QSizeF size)
{
    setMinimumSize(size.toSize());
}

void FramelessWindow::setMaxSize(QSizeF size)
{
    setMaximumSize(size.toSize());
}

void FramelessWindow::setRepresentedURL(const QString& url)
{
    setWindowFilePath(url);
}

void FramelessWindow::performClose()
{
    // close() raises closeEvent, which announces windowWillClose.
    close();
}

void FramelessWindow::miniaturize()
{
    // The window-state change that follows is announced as windowDidMiniaturize in changeEvent.
    showMinimized();
}

void FramelessWindow::zoom()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void FramelessWindow::toggleFullScreen()
{
    // Full screen is tracked by the style-mask bit, not by Qt's window state.
    if (!isFullScreen()) {
        announce(WindowDelegateMethod::windowWillEnterFullScreen);
        frameBeforeFullScreen_ = frame();
        // The bit is set before laying out, so the content view loses no bar height and the
        // accessories take their full-screen minimums.
        styleMask_ |= kFullScreenWindowMask;
        showFullScreen();
        layoutStandardTitlebar();
        layoutContentView();
        announce(WindowDelegateMethod::windowDidEnterFullScreen);
    } else {
        announce(WindowDelegateMethod::windowWillExitFullScreen);
        styleMask_ &= ~kFullScreenWindowMask;
        showNormal();
        // The frame saved on entry is restored after showNormal, so Qt's own restore cannot
        // override it.
        setFrame(frameBeforeFullScreen_, true);
        layoutStandardTitlebar();
        layoutContentView();
        announce(WindowDelegateMethod::windowDidExitFullScreen);
    }
}

void FramelessWindow::setToolbar(QToolBar* toolbar)
{
    if (toolbar_ != nullptr && toolbar_ != toolbar)
        toolbar_->hide();
    toolbar_ = toolbar;
    if (toolbar != nullptr) {
        toolbar->setParent(this);
        toolbar->show();
    }
    layoutStandardTitlebar();
    // The content view is laid out too, because its height subtracts the visible toolbar.
    layoutContentView();
}

void FramelessWindow::toggleToolbarShown()
{
    if (toolbar_ == nullptr)
        return;
    // Only the bar area is laid out again here.
    toolbar_->setVisible(!toolbar_->isVisible());
    layoutStandardTitlebar();
}

double FramelessWindow::visibleToolbarHeight() const
{
    // isHidden is true only for an explicit hide, so a toolbar of a window not yet shown still
    // counts. Its height is the size hint, not the current height.
    if (toolbar_ == nullptr || toolbar_->isHidden())
        return 0;
    return toolbar_->sizeHint().height();
}

void FramelessWindow::addTitlebarAccessoryViewController(const TitlebarAccessoryViewController& controller)
{
    // Parented to the title bar view, an accessory is placed in that view's space below the
    // standard band. Entries whose view has been destroyed become null through QPointer and are
    // skipped.
    if (controller.view != nullptr)
        controller.view->setParent(titlebarView_);
    accessories_.push_back(controller);
    layoutStandardTitlebar();
    layoutContentView();
}

void FramelessWindow::removeTitlebarAccessoryViewControllerAtIndex(int index)
{
    // An index out of range is ignored.
    if (index < 0 || index >= static_cast<int>(accessories_.size()))
        return;
    if (QWidget* view = accessories_[static_cast<std::size_t>(index)].view; view != nullptr)
        view->deleteLater();
    accessories_.erase(accessories_.begin() + index);
    layoutStandardTitlebar();
    layoutContentView();
}

void FramelessWindow::beginSheet(QWidget& sheet)
{
    // The sheet becomes a frameless, window-modal dialog, so it is positioned in global
    // coordinates.
    sheet.setParent(this, Qt::Dialog | Qt::FramelessWindowHint);
    sheet.setWindowModality(Qt::WindowModal);
    // The sheet hangs below this rectangle's y (window space), centred.
    QRectF rect(0, height() - titlebarViewHeight() - visibleToolbarHeight(), width(), 0);
    if (delegate_ != nullptr && delegate_->respondsTo(WindowDelegateMethod::windowWillPositionSheet))
        rect = delegate_->willPositionSheet(*this, sheet, rect);
    // Flipped back, y 248 in a window 300 high gives Qt y 52, just under the toolbar; x centres
    // the sheet and is rounded.
    const QPointF topLeft(std::round((width() - sheet.width()) / 2.0), height() - rect.y());
    sheet.move(mapToGlobal(topLeft.toPoint()));
    sheets_.emplace_back(&sheet);
    sheet.show();
}

void FramelessWindow::endSheet(QWidget& sheet)
{
    // Both this sheet and any entries already destroyed are dropped. The sheet is hidden, not
    // deleted.
    std::erase_if(sheets_, [&](const QPointer<QWidget>& s) { return s == nullptr || s == &sheet; });
    sheet.hide();
    announce(WindowDelegateMethod::windowDidEndSheet);
}

void FramelessWindow::viewWillStartLiveResize()
{
    // Live resize goes only to the notification center, never to the delegate.
    os::NotificationCenter::defaultCenter().post(kWillStartLiveResizeNotification, this);
}

void FramelessWindow::viewDidEndLiveResize()
{
    os::NotificationCenter::defaultCenter().post(kDidEndLiveResizeNotification, this);
}

QPointF FramelessWindow::mouseLocation()
{
    if (mouseLocationSource())
        return mouseLocationSource()();
    // The cursor is converted as a zero-size rectangle: (100, 50) with a primary screen 1080 high
    // gives y 1030.
    return fromScreen(QRectF(QCursor::pos(), QSizeF(0, 0))).topLeft();
}

void FramelessWindow::setMouseLocationSource(std::function<QPointF()> source)
{
    mouseLocationSource() = std::move(source);
}

void FramelessWindow::announce(WindowDelegateMethod method)
{
    // The delegate is asked first; the notification is posted whether or not a delegate exists.
    if (delegate_ != nullptr && delegate_->respondsTo(method))
        delegate_->windowMessage(method, *this);
    if (const char* name = notificationName(method); name != nullptr)
        os::NotificationCenter::defaultCenter().post(name, this);
}

void FramelessWindow::layoutContentView()
{
    if (contentView_ == nullptr)
        return;
    // The content sits at the y-up origin, the bottom, so after flipping it ends right under the
    // bars: window 300 high and content 248 give Qt y 52.
    const QRectF content = contentRectForFrameRect(QRectF(0, 0, width(), height()));
    setFrameOfChild(*contentView_, QRectF(0, 0, content.width(), content.height()));
}

void FramelessWindow::layoutStandardTitlebar()
{
    const double barHeight = titlebarViewHeight();
    // A zero bar height hides the bar view rather than giving it an empty geometry.
    titlebarView_->setVisible(barHeight > 0);
    titlebarView_->setGeometry(0, 0, width(), static_cast<int>(barHeight));
    double y = 0;
    for (const TitlebarAccessoryViewController& accessory : accessories_) {
        if (accessory.view == nullptr)
            continue;
        // Accessories stack under the 22-high band inside the bar view, their parent, each keeping
        // its own height.
        accessory.view->setGeometry(0, static_cast<int>(kTitleBarHeight + y), width(), accessory.view->height());
        y += accessory.view->height();
    }
    if (toolbar_ != nullptr)
        toolbar_->setGeometry(0, static_cast<int>(barHeight), width(), static_cast<int>(visibleToolbarHeight()));
    titlebarView_->raise();
    // The standard places; the custom windows move the buttons afterwards.
    const double buttonY = std::round((kTitleBarHeight - kButtonSize.height()) / 2);
    const auto place = [&](ButtonKind kind, double x) {
        if (QAbstractButton* button = standardWindowButton(kind); button != nullptr && !button->property("placed").toBool()) {
            button->setGeometry(QRectF(QPointF(x, buttonY), kButtonSize).toRect());
            button->setProperty("placed", true);
        }
    };
    place(ButtonKind::close, kCloseButtonX);
    // With width 14 and gap 6, the buttons sit at x 7, 27 and 47.
    place(ButtonKind::miniaturize, kCloseButtonX + kButtonSize.width() + kButtonSeparation);
    place(ButtonKind::zoom, kCloseButtonX + 2 * (kButtonSize.width() + kButtonSeparation));
    if (QAbstractButton* button = standardWindowButton(ButtonKind::fullScreen); button != nullptr) {
        if (!button->property("placed").toBool()) {
            // The full-screen button is anchored to the right: in a window 480 wide its x is 480 −
            // 4 − 14 = 462.
            button->setGeometry(
                QRectF(QPointF(width() - kFullScreenButtonRightMargin - kButtonSize.width(), buttonY), kButtonSize)
                    .toRect());
            button->setProperty("placed", true);
        }
    }
    // The buttons are raised last, above the bar, so they receive the clicks.
    for (QAbstractButton* button : standardButtons_) {
        if (button != nullptr)
            button->raise();
    }
}

void FramelessWindow::frameMayHaveChanged()
{
    const QRectF now = frame();
    // lastFrame_ starts as an empty rectangle, so the first frame the window takes is announced as
    // a resize, and as a move unless its origin is 0,0.
    if (now == lastFrame_)
        return;
    const bool resized = now.size() != lastFrame_.size();
    const bool moved = now.topLeft() != lastFrame_.topLeft();
    lastFrame_ = now;
    // A resize is announced before a move when both change at once.
    if (resized)
        announce(WindowDelegateMethod::windowDidResize);
    if (moved)
        announce(WindowDelegateMethod::windowDidMove);
}

void FramelessWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        const bool key = isActiveWindow();
        // wasKey_ filters activation events that do not change the state. Becoming and resigning
        // each go key first, then main.
        if (key != wasKey_) {
            wasKey_ = key;
            if (key) {
                becomeKeyWindow();
                becomeMainWindow();
            } else {
                resignKeyWindow();
                resignMainWindow();
            }
        }
    } else if (event->type() == QEvent::WindowStateChange) {
        // Only entering the minimized state is announced; restoring posts nothing.
        if ((windowState() & Qt::WindowMinimized) != 0)
            announce(WindowDelegateMethod::windowDidMiniaturize);
    }
}

void FramelessWindow::closeEvent(QCloseEvent* event)
{
    // The delegate and listeners hear of the close before the base handler takes the event.
    announce(WindowDelegateMethod::windowWillClose);
    QWidget::closeEvent(event);
}

void FramelessWindow::showEvent(QShowEvent* event)
{
    // Whatever frame it was given, a window opens whole on the screen that
    // frame places it on, clear of the desktop's panels (before it is mapped).
    if (isWindow() && !isFullScreen() && (windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized)) == 0) {
        const QRect qt = geometry();
        const QScreen* screen = screenHolding(qt);
        if (const QRect whole = wholeOnScreen(qt, screen != nullptr ? screen->availableGeometry() : QRect());
            whole != qt)
            setGeometry(whole);
    }
    QWidget::showEvent(event);
}

void FramelessWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    frameMayHaveChanged();
}

void FramelessWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Top-anchored children keep their Qt place; the full-screen button stays
    // at the right edge.
    if (QAbstractButton* button = standardWindowButton(ButtonKind::fullScreen); button != nullptr)
        button->setProperty("placed", false);
    layoutStandardTitlebar();
    layoutContentView();
    // The layout comes first, so listeners told of the resize see the children already placed.
    frameMayHaveChanged();
}
