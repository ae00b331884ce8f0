/*
 * Implements a frameless window whose title bar and bottom bar are custom-drawn views held in two
 * container widgets. layoutTrafficLightsAndContent places those containers, the close, minimise
 * and zoom buttons, the full-screen button and the content view, using the window size and a set
 * of geometry fields. Nearly every setter stores its value and then re-runs that layout, calls
 * redisplayBars to bump a generation counter and repaint the bars, or both. Default looks come
 * from static functions that branch on a process-wide version number, and default geometry is
 * measured once from a temporary standard window. Notifications for resize, move, sheet end and
 * full-screen changes, plus application-state signals, keep the layout and the bars' enabled state
 * current; the layout functions do nothing until the constructor has created both containers.
 */
#include "app/widgets/INAppStoreWindow.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QToolBar>

#include "app/widgets/INAppStoreWindowDelegateProxy.h"
#include "app/widgets/INBottomBarView.h"
#include "app/widgets/INMovableByBackgroundContainerView.h"
#include "app/widgets/INTitlebarView.h"
#include "app/widgets/INWindowButton.h"
#include "os/base/NotificationCenter.h"

namespace {

// Keeps the version in a function-local static so appKitVersion and setAppKitVersion share one
// process-wide value, starting at kAppKitVersionNumber; a change affects every later default-look
// call and the observers chosen by windows constructed afterwards.
double& appKitVersionSetting()
{
    static double version = INAppStoreWindow::kAppKitVersionNumber;
    return version;
}

QColor white(double level, double alpha = 1.0)
{
    return QColor::fromRgbF(static_cast<float>(level), static_cast<float>(level), static_cast<float>(level),
                            static_cast<float>(alpha));
}

// Geometry taken from a standard window: the height the frame adds above the content, the close
// button's x, and the horizontal gap from the close button's right edge to the minimise button's
// left edge.
struct StandardMeasurements {
    double titleBarHeight;
    double leftMargin;
    double separation;
};

// Measured once, from a standard window of this process.
const StandardMeasurements& standardMeasurements()
{
    // Built on the first call only, by creating a throwaway 800×600 window with the default style
    // mask and reading its frame and button frames. For example, close at x 7 with width 14 and
    // minimise at x 27 give a separation of 27 - (7 + 14) = 6.
    static const StandardMeasurements measured = [] {
        FramelessWindow standard(QRectF(0, 0, 800, 600), FramelessWindow::kDefaultStyleMask);
        const QRectF frame = standard.frame();
        const QRectF content = FramelessWindow::contentRectForFrameRect(frame, standard.styleMask());
        const QAbstractButton* close = standard.standardWindowButton(FramelessWindow::ButtonKind::close);
        const QAbstractButton* minimize = standard.standardWindowButton(FramelessWindow::ButtonKind::miniaturize);
        const QRectF closeFrame = standard.frameOfChild(*close);
        const QRectF minimizeFrame = standard.frameOfChild(*minimize);
        // The title bar height is the frame height minus the height of the content rect computed
        // for that same frame and style mask.
        return StandardMeasurements{frame.height() - content.height(), closeFrame.x(),
                                    minimizeFrame.x() - (closeFrame.x() + closeFrame.width())};
    }();
    return measured;
}

} // namespace

INAppStoreWindow::INAppStoreWindow(QRectF contentRect, unsigned styleMask, QWidget* parent)
    : FramelessWindow(contentRect, styleMask, parent)
{
    // The standard bar is turned off because the containers created below draw the bars instead.
    setDrawsStandardTitlebar(false);
    titleBarHeight_ = standardTitleBarHeight();
    // The cached height starts equal to the current one, so leaving full screen before any
    // explicit height change restores the standard height.
    cachedTitleBarHeight_ = titleBarHeight_;
    trafficLightButtonsLeftMargin_ = defaultTrafficLightButtonsLeftMargin();
    trafficLightSeparation_ = defaultTrafficLightSeparation();
    // The proxy is installed once as the base class's delegate; the public setDelegate only
    // changes the proxy's secondary delegate, so callers never replace the proxy.
    delegateProxy_ = std::make_unique<INAppStoreWindowDelegateProxy>(*this);
    FramelessWindow::setDelegate(delegateProxy_.get());

    os::NotificationCenter& center = os::NotificationCenter::defaultCenter();
    // Each observer token is kept in observers_ for the life of the window.
    const auto observe = [&](const char* name, auto handler) {
        observers_.push_back(center.addObserver(name, this, nullptr, handler));
    };
    for (const char* name : {kDidResizeNotification, kDidMoveNotification, kDidEndSheetNotification})
        observe(name, [this](const os::Notification&) { layoutTrafficLightsAndContent(); });
    // The connection is stored so that the destructor can disconnect it.
    applicationState_ = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                [this](Qt::ApplicationState) { updateTitleBarAndBottomBar(); });
    // This check runs once, at construction: changing the version later neither adds nor removes
    // this window's full-screen observers.
    if (appKitVersion() >= kFlatLooksVersion) {
        observe(kWillEnterFullScreenNotification, [this](const os::Notification&) { windowWillEnterFullScreen(); });
        observe(kWillExitFullScreenNotification, [this](const os::Notification&) { windowWillExitFullScreen(); });
        observe(kDidExitFullScreenNotification, [this](const os::Notification&) { windowDidExitFullScreen(); });
    }

    titleBarContainer_ = new INMovableByBackgroundContainerView(*this, this);
    // lower() puts each container at the bottom of the window's child stack, so the buttons and
    // content stay above the bars.
    titleBarContainer_->lower();
    titleBarContainer_->setBarView(new INTitlebarView(*this, titleBarContainer_));
    bottomBarContainer_ = new INMovableByBackgroundContainerView(*this, this);
    bottomBarContainer_->lower();
    bottomBarContainer_->setBarView(new INBottomBarView(*this, bottomBarContainer_));
    // This first layout must come after both containers exist, because
    // layoutTrafficLightsAndContent returns early while the title bar container is null.
    layoutTrafficLightsAndContent();
    setUpTrackingArea();
}

INAppStoreWindow::~INAppStoreWindow()
{
    // Disconnected here, because the lambda calls members of this class, and an automatic
    // disconnect would only happen later, when the QObject base is destroyed.
    disconnect(applicationState_);
    // Cleared before the member delegateProxy_ is destroyed, which happens after this body runs,
    // so the base class never keeps a pointer to a freed proxy.
    FramelessWindow::setDelegate(nullptr);
}

double INAppStoreWindow::appKitVersion()
{
    return appKitVersionSetting();
}

void INAppStoreWindow::setAppKitVersion(double version)
{
    appKitVersionSetting() = version;
}

// These three functions share one measurement, so the first call to any of them builds the
// temporary standard window.
double INAppStoreWindow::standardTitleBarHeight()
{
    return standardMeasurements().titleBarHeight;
}

double INAppStoreWindow::defaultTrafficLightButtonsLeftMargin()
{
    return standardMeasurements().leftMargin;
}

double INAppStoreWindow::defaultTrafficLightSeparation()
{
    return standardMeasurements().separation;
}

// Below kFlatLooksVersion, both states use two stops. From that version on, the main window uses
// four stops, from grey 180 to grey 235 (out of 255), at 0, 0.25, 0.5 and 1, and the inactive
// window uses two stops, from 225 to 250.
INGradient INAppStoreWindow::defaultTitleBarGradient(bool drawsAsMainWindow)
{
    if (appKitVersion() < kFlatLooksVersion) {
        return drawsAsMainWindow ? INGradient{{0.0, white(0.659)}, {1.0, white(0.812)}}
                                 : INGradient{{0.0, white(0.851)}, {1.0, white(0.929)}};
    }
    if (drawsAsMainWindow) {
        return INGradient{
            {0.0, white(180 / 255.0)}, {0.25, white(195 / 255.0)}, {0.5, white(210 / 255.0)}, {1.0, white(235 / 255.0)}};
    }
    return INGradient{{0.0, white(225 / 255.0)}, {1.0, white(250 / 255.0)}};
}

// Does not depend on the version: grey 180 to 210 when main, 225 to 235 otherwise.
INGradient INAppStoreWindow::defaultBottomBarGradient(bool drawsAsMainWindow)
{
    return drawsAsMainWindow ? INGradient{{0.0, white(180 / 255.0)}, {1.0, white(210 / 255.0)}}
                             : INGradient{{0.0, white(225 / 255.0)}, {1.0, white(235 / 255.0)}};
}

// The version threshold picks between the older greys (0.318 or 0.6) and the flat-look greys (104
// or 167 out of 255).
QColor INAppStoreWindow::defaultBaselineSeparatorColor(bool drawsAsMainWindow)
{
    if (appKitVersion() < kFlatLooksVersion)
        return white(drawsAsMainWindow ? 0.318 : 0.6);
    return white(drawsAsMainWindow ? 104 / 255.0 : 167 / 255.0);
}

// Both states use grey 56/255; only the alpha differs, 1.0 when main and 0.5 otherwise.
QColor INAppStoreWindow::defaultTitleTextColor(bool drawsAsMainWindow)
{
    return white(56 / 255.0, drawsAsMainWindow ? 1.0 : 0.5);
}

QFont INAppStoreWindow::defaultTitleFont()
{
    QFont font(QString::fromLatin1(kDefaultTitleFontFamily));
    // The size is used as a pixel size, so kDefaultTitleFontSize is truncated to an int, giving
    // 13.
    font.setPixelSize(static_cast<int>(kDefaultTitleFontSize));
    return font;
}

INTitleShadow INAppStoreWindow::defaultTitleTextShadow()
{
    // Half-transparent white, offset by (0, -1).
    return INTitleShadow{0, QPointF(0, -1), white(1.0, 0.5)};
}

// The caller's delegate becomes the proxy's secondary delegate; the base class keeps pointing at
// the proxy.
void INAppStoreWindow::setDelegate(WindowDelegate* delegate)
{
    delegateProxy_->setSecondaryDelegate(delegate);
}

WindowDelegate* INAppStoreWindow::delegate() const
{
    return delegateProxy_->secondaryDelegate();
}

QWidget* INAppStoreWindow::titleBarView() const
{
    return titleBarContainer_->barView();
}

void INAppStoreWindow::setTitleBarView(QWidget* view)
{
    titleBarContainer_->setBarView(view);
}

QWidget* INAppStoreWindow::bottomBarView() const
{
    return bottomBarContainer_->barView();
}

void INAppStoreWindow::setBottomBarView(QWidget* view)
{
    bottomBarContainer_->setBarView(view);
}

void INAppStoreWindow::setTitleBarHeight(double height, bool adjustWindowFrame)
{
    // The equality test runs before the toolbar override, so with a toolbar any new value is
    // replaced by the standard height, and a value equal to the current height returns early.
    if (height == titleBarHeight_)
        return;
    if (toolbar() != nullptr)
        height = standardTitleBarHeight();
    QRectF next = frame();
    // Moving the top edge by delta and growing the height by the same delta keeps the bottom edge
    // fixed. For example, going from 22 to 40 gives delta 18: the top moves up by 18 and the
    // height grows by 18, so the content keeps its size.
    if (adjustWindowFrame) {
        const double delta = height - titleBarHeight_;
        next.moveTop(next.y() - delta);
        next.setHeight(next.height() + delta);
    }
    titleBarHeight_ = height;
    // The cached value follows every explicit change, so leaving full screen restores this height
    // and not the one from construction.
    cachedTitleBarHeight_ = height;
    // Called even when the frame is unchanged; the setFrame override ignores it while a style-mask
    // change is in progress.
    setFrame(next, true);
    layoutTrafficLightsAndContent();
    redisplayBars();
}

void INAppStoreWindow::setCenterTrafficLightButtons(bool value)
{
    centerTrafficLightButtons_ = value;
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::setTrafficLightButtonsLeftMargin(double value)
{
    trafficLightButtonsLeftMargin_ = value;
    layoutTrafficLightsAndContent();
    redisplayBars();
    setUpTrackingArea();
}

void INAppStoreWindow::setTrafficLightButtonsTopMargin(double value)
{
    // Only stored; the new margin takes effect at the next layout.
    trafficLightButtonsTopMargin_ = value;
}

void INAppStoreWindow::setBottomBarHeight(double value)
{
    bottomBarHeight_ = value;
    layoutTrafficLightsAndContent();
    // The content view is repainted only when the style mask has the textured-background flag.
    if ((styleMask() & kTexturedBackgroundWindowMask) != 0 && contentView() != nullptr)
        contentView()->update();
}

void INAppStoreWindow::setCenterFullScreenButton(bool value)
{
    centerFullScreenButton_ = value;
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::setVerticalTrafficLightButtons(bool value)
{
    verticalTrafficLightButtons_ = value;
    layoutTrafficLightsAndContent();
    setUpTrackingArea();
}

void INAppStoreWindow::setVerticallyCenterTitle(bool value)
{
    verticallyCenterTitle_ = value;
    redisplayBars();
}

void INAppStoreWindow::setShowsBaselineSeparator(bool value)
{
    showsBaselineSeparator_ = value;
    redisplayBars();
}

void INAppStoreWindow::setShowsBottomBarSeparator(bool value)
{
    showsBottomBarSeparator_ = value;
    redisplayBars();
}

// A stored margin wins. Otherwise it is measured from the standard full-screen button, not a
// custom one: with width 800 and the button's right edge at 780, the margin is 20. The result is 0
// when there is no standard button.
double INAppStoreWindow::fullScreenButtonRightMargin() const
{
    if (fullScreenButtonRightMargin_)
        return *fullScreenButtonRightMargin_;
    const QAbstractButton* button = standardWindowButton(ButtonKind::fullScreen);
    if (button == nullptr)
        return 0;
    return width() - frameOfChild(*button).right();
}

void INAppStoreWindow::setFullScreenButtonRightMargin(double value)
{
    fullScreenButtonRightMargin_ = value;
    layoutTrafficLightsAndContent();
    redisplayBars();
}

void INAppStoreWindow::setTrafficLightSeparation(double value)
{
    trafficLightSeparation_ = value;
    layoutTrafficLightsAndContent();
    setUpTrackingArea();
}

void INAppStoreWindow::setMouseDragDetectionThreshold(double value)
{
    mouseDragDetectionThreshold_ = value;
    // The threshold is pushed to both containers, which handle dragging by the bars.
    titleBarContainer_->setMouseDragDetectionThreshold(value);
    bottomBarContainer_->setMouseDragDetectionThreshold(value);
}

void INAppStoreWindow::setShowsTitle(bool value)
{
    showsTitle_ = value;
    redisplayBars();
}

void INAppStoreWindow::setShowsTitleInFullscreen(bool value)
{
    showsTitleInFullscreen_ = value;
    redisplayBars();
}

void INAppStoreWindow::setShowsDocumentProxyIcon(bool value)
{
    showsDocumentProxyIcon_ = value;
    redisplayBars();
}

void INAppStoreWindow::setTitleFont(std::optional<QFont> font)
{
    titleFont_ = std::move(font);
    layoutTrafficLightsAndContent();
    redisplayBars();
}

// Each generated setter moves the value into its member and only redisplays the bars; it does not
// run the layout again.
#define IN_REDRAWING_SETTER(Type, setter, member)                                                                     \
    void INAppStoreWindow::setter(Type value)                                                                         \
    {                                                                                                                 \
        member = std::move(value);                                                                                    \
        redisplayBars();                                                                                              \
    }
IN_REDRAWING_SETTER(INGradient, setTitleBarGradient, titleBarGradient_)
IN_REDRAWING_SETTER(INGradient, setBottomBarGradient, bottomBarGradient_)
IN_REDRAWING_SETTER(INGradient, setInactiveTitleBarGradient, inactiveTitleBarGradient_)
IN_REDRAWING_SETTER(INGradient, setInactiveBottomBarGradient, inactiveBottomBarGradient_)
IN_REDRAWING_SETTER(QColor, setBaselineSeparatorColor, baselineSeparatorColor_)
IN_REDRAWING_SETTER(QColor, setInactiveBaselineSeparatorColor, inactiveBaselineSeparatorColor_)
IN_REDRAWING_SETTER(QColor, setTitleTextColor, titleTextColor_)
IN_REDRAWING_SETTER(QColor, setInactiveTitleTextColor, inactiveTitleTextColor_)
IN_REDRAWING_SETTER(std::optional<INTitleShadow>, setTitleTextShadow, titleTextShadow_)
IN_REDRAWING_SETTER(std::optional<INTitleShadow>, setInactiveTitleTextShadow, inactiveTitleTextShadow_)
IN_REDRAWING_SETTER(INBarDrawingBlock, setTitleBarDrawingBlock, titleBarDrawingBlock_)
IN_REDRAWING_SETTER(INBarDrawingBlock, setBottomBarDrawingBlock, bottomBarDrawingBlock_)
IN_REDRAWING_SETTER(bool, setDrawsTitlePatternOverlay, drawsTitlePatternOverlay_)
#undef IN_REDRAWING_SETTER

INWindowButton* INAppStoreWindow::customButton(ButtonKind kind) const
{
    // The array is indexed by ButtonKind; QPointer reads as null once the button has been deleted.
    return customButtons_[static_cast<std::size_t>(kind)];
}

void INAppStoreWindow::setCustomButton(ButtonKind kind, INWindowButton* button)
{
    QPointer<INWindowButton>& slot = customButtons_[static_cast<std::size_t>(kind)];
    // Setting the same button again returns before anything else happens, so the current button is
    // not deleted.
    if (slot == button)
        return;
    // The window takes over buttons it is given: the one being replaced or cleared is deleted
    // later through the event loop.
    if (slot != nullptr)
        slot->deleteLater();
    slot = button;
    QAbstractButton* standard = standardWindowButton(kind);
    if (standard != nullptr)
        standard->setVisible(button == nullptr);
    if (button != nullptr) {
        button->setParent(this);
        // Clicks go to the matching window action; a document button gets no connection.
        switch (kind) {
        case ButtonKind::close: connect(button, &QAbstractButton::clicked, this, [this] { performClose(); }); break;
        case ButtonKind::miniaturize:
            connect(button, &QAbstractButton::clicked, this, [this] { miniaturize(); });
            break;
        case ButtonKind::zoom: connect(button, &QAbstractButton::clicked, this, [this] { zoom(); }); break;
        case ButtonKind::fullScreen:
            connect(button, &QAbstractButton::clicked, this, [this] { toggleFullScreen(); });
            break;
        case ButtonKind::document: break;
        }
        if (standard != nullptr) {
            // The custom button keeps its own size but starts at the standard button's position
            // and takes its accessible name and description; the layout below then moves it to its
            // final place.
            QRectF place = frameOfChild(*button);
            place.moveTo(frameOfChild(*standard).topLeft());
            setFrameOfChild(*button, place);
            button->setAccessibleName(standard->accessibleName());
            button->setAccessibleDescription(standard->accessibleDescription());
        }
        button->show();
        // Raised so that it draws above the containers, which the constructor lowered.
        button->raise();
    }
    layoutTrafficLightsAndContent();
}

QAbstractButton* INAppStoreWindow::buttonToLayout(ButtonKind kind) const
{
    // A custom button, when set, replaces the standard one for layout and for title placement.
    if (INWindowButton* custom = customButton(kind); custom != nullptr)
        return custom;
    return standardWindowButton(kind);
}

QRectF INAppStoreWindow::contentViewFrame() const
{
    const QRectF content = QRectF(0, 0, width(), height());
    // In these frame coordinates, y 0 is the bottom bar's edge and y grows toward the title bar.
    // For a window 600 high with a 38 title bar, no toolbar and a 30 bottom bar, the frame is (0,
    // 30, width, 532). The height never goes below 0.
    double contentHeight = content.height() - titleBarHeight_ - toolbarHeight() - bottomBarHeight_;
    // In full screen with the title bar hidden, neither the title bar nor the toolbar height is
    // subtracted.
    if (isFullScreen() && hideTitleBarInFullScreen_)
        contentHeight = content.height() - bottomBarHeight_;
    return QRectF(0, bottomBarHeight_, content.width(), std::max(0.0, contentHeight));
}

void INAppStoreWindow::layoutContentView()
{
    // Does nothing while there is no content view, or before the constructor has created the
    // containers.
    if (contentView() == nullptr || titleBarContainer_ == nullptr)
        return;
    setFrameOfChild(*contentView(), contentViewFrame());
}

void INAppStoreWindow::layoutTrafficLightsAndContent()
{
    if (titleBarContainer_ == nullptr)
        return;
    const double barWidth = width();
    // The title bar band sits at the top (y = height - titleBarHeight_) and the bottom bar band
    // starts at y 0, both across the full width.
    const QRectF bar(0, height() - titleBarHeight_, barWidth, titleBarHeight_);
    setFrameOfChild(*titleBarContainer_, bar);
    setFrameOfChild(*bottomBarContainer_, QRectF(0, 0, barWidth, bottomBarHeight_));

    QAbstractButton* close = buttonToLayout(ButtonKind::close);
    QAbstractButton* minimize = buttonToLayout(ButtonKind::miniaturize);
    QAbstractButton* zoomButton = buttonToLayout(ButtonKind::zoom);
    const auto place = [this](QAbstractButton* button, double x, double y) {
        if (button == nullptr)
            return QRectF();
        QRectF frame = frameOfChild(*button);
        frame.moveTo(x, y);
        setFrameOfChild(*button, frame);
        return frame;
    };
    // Minimise and zoom are positioned only when a close button exists; their vertical position
    // uses the close button's height.
    if (close != nullptr) {
        const double closeHeight = close->height();
        if (!verticalTrafficLightButtons_) {
            // When centred, y is rounded: a bar at y 562 with height 38 has its centre at 581, so
            // a close button 14 high gets y 574. Otherwise, for a bar whose bottom() is 600 and a
            // top margin of 3, y is 600 - 14 - 3 = 583.
            const double y = centerTrafficLightButtons_ ? std::round(bar.center().y() - closeHeight / 2)
                                                        : bar.bottom() - closeHeight - trafficLightButtonsTopMargin_;
            const QRectF closeFrame = place(close, trafficLightButtonsLeftMargin_, y);
            const QRectF minimizeFrame = place(minimize, closeFrame.right() + trafficLightSeparation_, y);
            // Zoom follows minimise, or follows close directly when there is no minimise button.
            place(zoomButton, (minimize != nullptr ? minimizeFrame.right() : closeFrame.right())
                                  + trafficLightSeparation_, y);
        } else {
            // In the vertical stack, zoom is placed at baseY, minimise above it and close highest,
            // each separated by step. For example, three buttons 14 high with a separation of 6
            // give step 4 and a total of 42 + 8 = 50.
            const double step = trafficLightSeparation_ - 2;
            const double zoomHeight = zoomButton != nullptr ? zoomButton->height() : 0;
            const double minimizeHeight = minimize != nullptr ? minimize->height() : 0;
            const double total = closeHeight + minimizeHeight + zoomHeight + 2 * step;
            const double baseY = centerTrafficLightButtons_ ? std::round(bar.center().y() - total / 2)
                                                            : bar.bottom() - total - trafficLightButtonsTopMargin_;
            const double left = trafficLightButtonsLeftMargin_;
            place(zoomButton, left, baseY);
            const double minimizeY = baseY + zoomHeight + step;
            place(minimize, left, minimizeY);
            place(close, left, minimizeY + minimizeHeight + step);
        }
    }
    if (QAbstractButton* full = buttonToLayout(ButtonKind::fullScreen); full != nullptr) {
        const double rightMargin = fullScreenButtonRightMargin();
        // The first measured margin is stored, so later layouts keep the button the same distance
        // from the right edge as the window's width changes.
        if (!fullScreenButtonRightMargin_)
            fullScreenButtonRightMargin_ = rightMargin;
        // The full-screen button uses floor when centring, while the buttons on the left use
        // round.
        const double y = centerFullScreenButton_ ? std::floor(bar.center().y() - full->height() / 2.0)
                                                 : bar.bottom() - full->height() - fullScreenButtonTopMargin_;
        place(full, barWidth - rightMargin - full->width(), y);
    }
    // The content view is laid out last, after the bar heights it depends on are in place.
    layoutContentView();
}

INAppStoreWindow::TitleLayout INAppStoreWindow::titleLayout() const
{
    TitleLayout layout;
    // The window counts as main only while the application is also active.
    const bool main = isMainWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    // native is true only when none of the five title attributes (both shadows, both colours, the
    // font) is set.
    layout.native = !titleTextShadow_ && !inactiveTitleTextShadow_ && !titleTextColor_.isValid()
                    && !inactiveTitleTextColor_.isValid() && !titleFont_;
    layout.font = titleFont_.value_or(defaultTitleFont());
    const QColor stateColor = main ? titleTextColor_ : inactiveTitleTextColor_;
    layout.color = stateColor.isValid() ? stateColor : defaultTitleTextColor(main);
    layout.shadow = (main ? titleTextShadow_ : inactiveTitleTextShadow_).value_or(defaultTitleTextShadow());

    const QFontMetricsF metrics(layout.font);
    double titleWidth = metrics.horizontalAdvance(title());
    const double titleHeight = metrics.height();
    const double barWidth = width();
    // The title starts centred but is pushed right to clear the visible left buttons. With width
    // 800 and a title 200 wide, centred is 300; if the buttons end at 60, 60 + kTitleGap = 68, so
    // x stays 300. buttonsRight -1 means no visible button.
    const double centred = std::round((barWidth - titleWidth) / 2);
    double x = centred;
    double buttonsRight = -1;
    for (ButtonKind kind : {ButtonKind::close, ButtonKind::miniaturize, ButtonKind::zoom}) {
        const QAbstractButton* button = buttonToLayout(kind);
        if (button != nullptr && !button->isHidden())
            buttonsRight = std::max(buttonsRight, frameOfChild(*button).right());
    }
    if (buttonsRight >= 0)
        x = std::max(centred, buttonsRight + kTitleGap);
    if (const QAbstractButton* full = buttonToLayout(ButtonKind::fullScreen); full != nullptr && !full->isHidden()) {
        const double limit = frameOfChild(*full).x() - kTitleGap;
        // The width is clipped so that the title ends kTitleGap before a visible full-screen
        // button; it never goes below 0.
        if (x + titleWidth > limit)
            titleWidth = std::max(0.0, limit - x);
    }
    // With a 38 bar and text 16 high, y is 38 - 16 - 2 = 20; when vertical centring is on, it is
    // floor(19 - 8 + 1) = 12.
    layout.frame = QRectF(x, titleBarHeight_ - titleHeight - 2, titleWidth, titleHeight);
    if (verticallyCenterTitle_)
        layout.frame.moveTop(std::floor(titleBarHeight_ / 2 - titleHeight / 2 + 1));
    return layout;
}

// A key-state change updates the bars and runs the layout again; main-state changes below only
// update the bars.
void INAppStoreWindow::becomeKeyWindow()
{
    FramelessWindow::becomeKeyWindow();
    updateTitleBarAndBottomBar();
    layoutTrafficLightsAndContent();
    setUpTrackingArea();
}

void INAppStoreWindow::resignKeyWindow()
{
    FramelessWindow::resignKeyWindow();
    updateTitleBarAndBottomBar();
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::becomeMainWindow()
{
    FramelessWindow::becomeMainWindow();
    updateTitleBarAndBottomBar();
}

void INAppStoreWindow::resignMainWindow()
{
    FramelessWindow::resignMainWindow();
    updateTitleBarAndBottomBar();
}

void INAppStoreWindow::setContentView(QWidget* view)
{
    // The event filter moves from the old content view to the new one, so only the current view is
    // watched.
    if (QWidget* previous = contentView(); previous != nullptr)
        previous->removeEventFilter(this);
    FramelessWindow::setContentView(view);
    // The content always takes the content frame, whatever it is given.
    if (view != nullptr)
        view->installEventFilter(this);
    layoutContentView();
}

bool INAppStoreWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Runs the layout only when the frame differs from contentViewFrame(). The move and resize
    // events caused by layoutContentView's own setFrameOfChild find the frames equal, so there is
    // no loop. The event is always passed on to the base class.
    if (watched == contentView() && (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        && frameOfChild(*contentView()) != contentViewFrame())
        layoutContentView();
    return FramelessWindow::eventFilter(watched, event);
}

void INAppStoreWindow::setTitle(const QString& title)
{
    FramelessWindow::setTitle(title);
    layoutTrafficLightsAndContent();
    redisplayBars();
}

void INAppStoreWindow::setMaxSize(QSizeF size)
{
    FramelessWindow::setMaxSize(size);
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::setMinSize(QSizeF size)
{
    FramelessWindow::setMinSize(size);
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::setToolbar(QToolBar* toolbar)
{
    // The height is reset before the toolbar is installed; while a toolbar is present,
    // setTitleBarHeight forces the standard height anyway.
    setTitleBarHeight(standardTitleBarHeight());
    FramelessWindow::setToolbar(toolbar);
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::toggleToolbarShown()
{
    FramelessWindow::toggleToolbarShown();
    layoutContentView();
}

void INAppStoreWindow::setStyleMask(unsigned mask)
{
    // While this flag is set, the setFrame override ignores every call, so frame changes that
    // reach it during the base style-mask change are dropped.
    settingStyleMask_ = true;
    FramelessWindow::setStyleMask(mask);
    settingStyleMask_ = false;
    layoutTrafficLightsAndContent();
    update();
    if (contentView() != nullptr)
        contentView()->update();
}

void INAppStoreWindow::setFrame(const QRectF& frame, bool display)
{
    if (settingStyleMask_)
        return;
    FramelessWindow::setFrame(frame, display);
}

void INAppStoreWindow::setRepresentedURL(const QString& url)
{
    FramelessWindow::setRepresentedURL(url);
    redisplayBars();
}

void INAppStoreWindow::changeEvent(QEvent* event)
{
    FramelessWindow::changeEvent(event);
    // Our stand-in for a document's change count: the window's modified state.
    if (event->type() == QEvent::ModifiedChange)
        layoutTrafficLightsAndContent();
    // A title set on the widget itself (by a view inside it) shows too.
    if (event->type() == QEvent::WindowTitleChange)
        redisplayBars();
}

void INAppStoreWindow::updateTitleBarAndBottomBar()
{
    // Direct children of the title bar view are enabled only while the window is main and the
    // application is active; Qt's enabled state also reaches their descendants.
    const bool main = isMainWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (QWidget* bar = titleBarView(); bar != nullptr) {
        for (QWidget* control : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            control->setEnabled(main);
    }
    redisplayBars();
}

void INAppStoreWindow::redisplayBars()
{
    // The counter is bumped even before the containers exist, so drawings cached against an
    // earlier value count as stale.
    ++drawingGeneration_;
    if (titleBarContainer_ == nullptr)
        return;
    if (QWidget* bar = titleBarView(); bar != nullptr)
        bar->update();
    if (QWidget* bar = bottomBarView(); bar != nullptr)
        bar->update();
}

void INAppStoreWindow::setUpTrackingArea()
{
    // Calls the base class's live-resize start and end hooks back to back.
    viewWillStartLiveResize();
    viewDidEndLiveResize();
}

void INAppStoreWindow::windowWillEnterFullScreen()
{
    // Without hideTitleBarInFullScreen_, the bar keeps its height in full screen.
    if (!hideTitleBarInFullScreen_)
        return;
    // Only the current height: the cached one is what comes back.
    titleBarHeight_ = 0;
    layoutTrafficLightsAndContent();
    redisplayBars();
    if (QWidget* bar = titleBarView(); bar != nullptr)
        bar->hide();
}

void INAppStoreWindow::windowWillExitFullScreen()
{
    // Restores the height saved by the last explicit setTitleBarHeight, or the standard height if
    // none was made.
    if (!hideTitleBarInFullScreen_)
        return;
    titleBarHeight_ = cachedTitleBarHeight_;
    layoutTrafficLightsAndContent();
    redisplayBars();
    if (QWidget* bar = titleBarView(); bar != nullptr)
        bar->show();
}

void INAppStoreWindow::windowDidExitFullScreen()
{
    // Runs on every exit from full screen, whether or not the title bar was hidden.
    layoutTrafficLightsAndContent();
    setUpTrackingArea();
}
