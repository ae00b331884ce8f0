#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <QPointer>
#include <QRectF>
#include <QWidget>

class QAbstractButton;
class QPainter;
class QToolBar;
class FramelessWindow;

// The messages a window sends its delegate, by id, so that a proxy can forward
// any of them and keep a stack of those being delivered.
enum class WindowDelegateMethod {
    windowDidResize,
    windowDidMove,
    windowDidBecomeKey,
    windowDidResignKey,
    windowDidBecomeMain,
    windowDidResignMain,
    windowDidMiniaturize,
    windowWillEnterFullScreen,
    windowDidEnterFullScreen,
    windowWillExitFullScreen,
    windowDidExitFullScreen,
    windowDidEndSheet,
    windowWillClose,
    windowWillPositionSheet,
};

// A window's delegate. The window asks respondsTo() before it sends a message;
// the notifications arrive through windowMessage(), sheet placement through
// willPositionSheet(). Main thread only.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool respondsTo(WindowDelegateMethod method) const = 0;
    // Called for every method but windowWillPositionSheet.
    virtual void windowMessage(WindowDelegateMethod /*method*/, FramelessWindow& /*window*/) {}
    // The rectangle (window space, y up) under which a sheet drops.
    virtual QRectF willPositionSheet(FramelessWindow& /*window*/, QWidget& /*sheet*/, QRectF rect) { return rect; }
};

// A controller of a view that makes the title bar taller.
struct TitlebarAccessoryViewController {
    QPointer<QWidget> view;
    double fullScreenMinHeight = 0;
};

// A top-level window without the window manager's decorations that draws its
// own title bar and moves itself: the base of the custom-chrome windows.
//
// The widget itself is the theme frame; the content view, the bars and the
// standard buttons are its children. Every frame it takes or gives is in
// AppKit space: points, origin at the bottom left, y up (children in the
// theme frame's space, the window's frame in the primary screen's). The one
// conversion to Qt's space is flipped().
//
// What the window does is announced to its delegate and, under the names
// below, on os::NotificationCenter::defaultCenter() with the window as object.
// Key and main are both the active window. Main thread only.
class FramelessWindow : public QWidget {
public:
    // Style-mask bits.
    static constexpr unsigned kTitledWindowMask = 1U << 0;
    static constexpr unsigned kClosableWindowMask = 1U << 1;
    static constexpr unsigned kMiniaturizableWindowMask = 1U << 2;
    static constexpr unsigned kResizableWindowMask = 1U << 3;
    static constexpr unsigned kTexturedBackgroundWindowMask = 0x100;
    static constexpr unsigned kFullScreenWindowMask = 1U << 14;
    static constexpr unsigned kFullSizeContentViewWindowMask = 1U << 15;
    static constexpr unsigned kDefaultStyleMask =
        kTitledWindowMask | kClosableWindowMask | kMiniaturizableWindowMask | kResizableWindowMask;

    // The standard buttons, by their AppKit numbers.
    enum class ButtonKind { close = 0, miniaturize = 1, zoom = 2, document = 4, fullScreen = 7 };

    // The standard title bar and its buttons, as this window draws them.
    static constexpr double kTitleBarHeight = 22;
    static constexpr QSizeF kButtonSize{14, 16};
    static constexpr double kCloseButtonX = 7;
    static constexpr double kButtonSeparation = 6;
    static constexpr double kFullScreenButtonRightMargin = 4;

    static constexpr const char* kDidResizeNotification = "NSWindowDidResizeNotification";
    static constexpr const char* kDidMoveNotification = "NSWindowDidMoveNotification";
    static constexpr const char* kDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
    static constexpr const char* kDidResignKeyNotification = "NSWindowDidResignKeyNotification";
    static constexpr const char* kDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";
    static constexpr const char* kDidResignMainNotification = "NSWindowDidResignMainNotification";
    static constexpr const char* kDidMiniaturizeNotification = "NSWindowDidMiniaturizeNotification";
    static constexpr const char* kWillEnterFullScreenNotification = "NSWindowWillEnterFullScreenNotification";
    static constexpr const char* kDidEnterFullScreenNotification = "NSWindowDidEnterFullScreenNotification";
    static constexpr const char* kWillExitFullScreenNotification = "NSWindowWillExitFullScreenNotification";
    static constexpr const char* kDidExitFullScreenNotification = "NSWindowDidExitFullScreenNotification";
    static constexpr const char* kDidEndSheetNotification = "NSWindowDidEndSheetNotification";
    static constexpr const char* kWillCloseNotification = "NSWindowWillCloseNotification";
    static constexpr const char* kWillStartLiveResizeNotification = "NSWindowWillStartLiveResizeNotification";
    static constexpr const char* kDidEndLiveResizeNotification = "NSWindowDidEndLiveResizeNotification";

    // A window of `contentRect` (screen space) with the style mask.
    explicit FramelessWindow(QRectF contentRect = QRectF(0, 0, 480, 270), unsigned styleMask = kDefaultStyleMask,
                             QWidget* parent = nullptr);
    ~FramelessWindow() override;

    // Draws a standard button's face into `bounds` (Qt space): a disc in the
    // button's colour (grey when not `coloured`), darker when pressed, with
    // its sign when asked.
    static void drawButtonFace(QPainter& painter, const QRectF& bounds, ButtonKind kind, bool coloured, bool pressed,
                               bool sign);

    // y' = height - y - h: from AppKit space to Qt's and back.
    static QRectF flipped(const QRectF& rect, double height);
    // A window frame between AppKit's screen space (origin at the primary
    // screen's bottom left) and Qt's (the desktop's, y down), for the primary
    // screen at `primary` (Qt's space) or where it is now.
    static QRectF toScreen(const QRectF& frame, const QRect& primary);
    static QRectF fromScreen(const QRectF& rect, const QRect& primary);
    static QRectF toScreen(const QRectF& frame);
    static QRectF fromScreen(const QRectF& rect);
    // `frame` (Qt's space) moved the least way that puts it whole inside
    // `area`; one larger than the area keeps its top left corner in it.
    static QRect wholeOnScreen(const QRect& frame, const QRect& area);

    // Frames.
    QRectF frame() const;
    virtual void setFrame(const QRectF& frame, bool display);
    void setFrameOrigin(QPointF origin);
    // The content rectangle of a frame for a style mask: the frame without the
    // standard bar (none with full-size content).
    static QRectF contentRectForFrameRect(const QRectF& frame, unsigned styleMask);
    // The same for this window: without its title bar, accessories and
    // visible toolbar too.
    QRectF contentRectForFrameRect(const QRectF& frame) const;
    // This widget's bounds in its own space.
    QRectF bounds() const { return QRectF(0, 0, width(), height()); }

    // Views.
    QWidget& themeFrameView() { return *this; }
    QWidget* contentView() const { return contentView_; }
    virtual void setContentView(QWidget* view);
    // A child's frame in the theme frame's space, and its setter.
    QRectF frameOfChild(const QWidget& child) const;
    void setFrameOfChild(QWidget& child, const QRectF& frame) const;
    // The standard title bar: the standard height with its accessories.
    QWidget& titlebarView() const { return *titlebarView_; }
    double titlebarViewHeight() const;
    // Whether the standard bar paints itself (off where a window draws its
    // own bar behind it).
    void setDrawsStandardTitlebar(bool draws);

    unsigned styleMask() const { return styleMask_; }
    virtual void setStyleMask(unsigned mask);
    bool isFullScreen() const { return (styleMask_ & kFullScreenWindowMask) != 0; }

    // The standard buttons (null when the style has none).
    QAbstractButton* standardWindowButton(ButtonKind kind) const;

    // Key and main: the active window, while the application is active.
    bool isKeyWindow() const;
    bool isMainWindow() const;
    virtual void becomeKeyWindow();
    virtual void resignKeyWindow();
    virtual void becomeMainWindow();
    virtual void resignMainWindow();

    void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
    WindowDelegate* delegate() const { return delegate_; }

    // Title.
    QString title() const { return windowTitle(); }
    virtual void setTitle(const QString& title);
    bool titleHidden() const { return titleHidden_; }
    void setTitleHidden(bool hidden);
    virtual void setMinSize(QSizeF size);
    virtual void setMaxSize(QSizeF size);
    virtual void setRepresentedURL(const QString& url);

    // Actions.
    void performClose();
    void miniaturize();
    void zoom();
    virtual void toggleFullScreen();

    // The toolbar, below the title bar.
    QToolBar* toolbar() const { return toolbar_; }
    virtual void setToolbar(QToolBar* toolbar);
    virtual void toggleToolbarShown();
    // The visible toolbar's height, 0 without one.
    double visibleToolbarHeight() const;

    // Title-bar accessories make the standard bar taller.
    void addTitlebarAccessoryViewController(const TitlebarAccessoryViewController& controller);
    void removeTitlebarAccessoryViewControllerAtIndex(int index);
    const std::vector<TitlebarAccessoryViewController>& titlebarAccessoryViewControllers() const
    {
        return accessories_;
    }

    // Sheets: a window-modal child dropping from under the title bar.
    void beginSheet(QWidget& sheet);
    void endSheet(QWidget& sheet);

    bool isMovableByWindowBackground() const { return movableByBackground_; }
    void setMovableByWindowBackground(bool movable) { movableByBackground_ = movable; }

    // Tells the theme frame that a live resize starts and ends (the buttons'
    // tracking is renewed by that).
    void viewWillStartLiveResize();
    void viewDidEndLiveResize();

    // Where the mouse is, in screen space; replaceable for tests.
    static QPointF mouseLocation();
    static void setMouseLocationSource(std::function<QPointF()> source);

protected:
    // Sends `method` to the delegate and posts its notification.
    void announce(WindowDelegateMethod method);
    // Places the content view; the custom windows place it themselves.
    virtual void layoutContentView();
    // Places the standard title bar, its buttons and the toolbar.
    void layoutStandardTitlebar();

    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void frameMayHaveChanged();
    QAbstractButton* makeStandardButton(ButtonKind kind);

    unsigned styleMask_;
    WindowDelegate* delegate_ = nullptr;
    QWidget* contentView_ = nullptr;
    QWidget* titlebarView_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    std::array<QAbstractButton*, 8> standardButtons_{};
    std::vector<TitlebarAccessoryViewController> accessories_;
    bool titleHidden_ = false;
    bool movableByBackground_ = false;
    bool wasKey_ = false;
    QRectF lastFrame_;
    QRectF frameBeforeFullScreen_;
    std::vector<QPointer<QWidget>> sheets_;
};
