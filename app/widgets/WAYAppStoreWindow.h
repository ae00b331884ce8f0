#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QFont>
#include <QGradientStops>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

class FramelessWindow;
class INWindowButton;
class QPainter;
class QWidget;
class WindowDelegate;

// A bar's gradient: colours at their places from the bottom (0) to the top (1).
using INGradient = QGradientStops;

struct INTitleShadow {
    double blurRadius = 0;
    // AppKit space: y up.
    QPointF offset;
    QColor color;
};

// Draws over a bar after its background: (painter in the bar's AppKit space,
// drawsAsMainWindow, drawing rectangle, edge, clipping path).
using INBarDrawingBlock = std::function<void(QPainter&, bool, const QRectF&, int, const QPainterPath&)>;

// The settings that both real windows take. `X(type, getter, setter)`.
#define WAY_APP_STORE_WINDOW_SHARED_PROPERTIES(X)                                                                     \
    X(double, titleBarHeight, setTitleBarHeight)                                                                      \
    X(bool, centerTrafficLightButtons, setCenterTrafficLightButtons)                                                  \
    X(double, trafficLightButtonsLeftMargin, setTrafficLightButtonsLeftMargin)                                        \
    X(double, trafficLightButtonsTopMargin, setTrafficLightButtonsTopMargin)

// The settings only the title-bar window with custom chrome has. An empty
// colour, gradient, font, shadow or block, or a null view or button, is nil.
#define WAY_APP_STORE_WINDOW_CHROME_PROPERTIES(X)                                                                     \
    X(double, bottomBarHeight, setBottomBarHeight)                                                                    \
    X(QWidget*, bottomBarView, setBottomBarView)                                                                      \
    X(bool, centerFullScreenButton, setCenterFullScreenButton)                                                        \
    X(bool, verticalTrafficLightButtons, setVerticalTrafficLightButtons)                                              \
    X(bool, verticallyCenterTitle, setVerticallyCenterTitle)                                                          \
    X(bool, hideTitleBarInFullScreen, setHideTitleBarInFullScreen)                                                    \
    X(bool, showsBaselineSeparator, setShowsBaselineSeparator)                                                        \
    X(bool, showsBottomBarSeparator, setShowsBottomBarSeparator)                                                      \
    X(double, fullScreenButtonRightMargin, setFullScreenButtonRightMargin)                                            \
    X(double, fullScreenButtonTopMargin, setFullScreenButtonTopMargin)                                                \
    X(double, trafficLightSeparation, setTrafficLightSeparation)                                                      \
    X(double, mouseDragDetectionThreshold, setMouseDragDetectionThreshold)                                            \
    X(bool, showsTitle, setShowsTitle)                                                                                \
    X(bool, showsTitleInFullscreen, setShowsTitleInFullscreen)                                                        \
    X(bool, showsDocumentProxyIcon, setShowsDocumentProxyIcon)                                                        \
    X(INWindowButton*, closeButton, setCloseButton)                                                                   \
    X(INWindowButton*, minimizeButton, setMinimizeButton)                                                             \
    X(INWindowButton*, zoomButton, setZoomButton)                                                                     \
    X(INWindowButton*, fullScreenButton, setFullScreenButton)                                                         \
    X(std::optional<QFont>, titleFont, setTitleFont)                                                                  \
    X(INGradient, titleBarGradient, setTitleBarGradient)                                                              \
    X(INGradient, bottomBarGradient, setBottomBarGradient)                                                            \
    X(QColor, baselineSeparatorColor, setBaselineSeparatorColor)                                                      \
    X(QColor, titleTextColor, setTitleTextColor)                                                                      \
    X(std::optional<INTitleShadow>, titleTextShadow, setTitleTextShadow)                                              \
    X(INGradient, inactiveTitleBarGradient, setInactiveTitleBarGradient)                                              \
    X(INGradient, inactiveBottomBarGradient, setInactiveBottomBarGradient)                                            \
    X(QColor, inactiveBaselineSeparatorColor, setInactiveBaselineSeparatorColor)                                      \
    X(QColor, inactiveTitleTextColor, setInactiveTitleTextColor)                                                      \
    X(std::optional<INTitleShadow>, inactiveTitleTextShadow, setInactiveTitleTextShadow)                              \
    X(INBarDrawingBlock, titleBarDrawingBlock, setTitleBarDrawingBlock)                                               \
    X(INBarDrawingBlock, bottomBarDrawingBlock, setBottomBarDrawingBlock)                                             \
    X(bool, drawsTitlePatternOverlay, setDrawsTitlePatternOverlay)

// The window that the application's windows are made as: the whole settings
// surface of the custom-chrome window. A WAYAppStoreWindow never exists as
// such: create() makes a WAYDefensiveWindow where the system has a
// full-size-content title bar with vibrancy (see isYosemiteOrGreater()), else
// an INAppStoreWindow; both implement this surface. Main thread only.
class WAYAppStoreWindow {
public:
    virtual ~WAYAppStoreWindow() = default;

    // Makes the window for this system, with `contentRect` in screen space.
    static std::unique_ptr<WAYAppStoreWindow> create(QRectF contentRect, unsigned styleMask);
    // Whether the visual-effect view exists here; asked once, then cached.
    static bool isYosemiteOrGreater();
    // Forgets the cached answer (tests that switch the visual-effect view).
    static void resetCachedSystemAnswer();

    // The window itself.
    virtual FramelessWindow& window() = 0;
    // The delegate the application sets; the window keeps its own proxy.
    virtual void setDelegate(WindowDelegate* delegate) = 0;
    virtual WindowDelegate* delegate() const = 0;
    // The read-only divider of the versions title.
    virtual QWidget* titleDivider() const = 0;
    // The title bar's view; only the custom-chrome window takes another.
    virtual QWidget* titleBarView() const = 0;
    virtual void setTitleBarView(QWidget* view) = 0;

#define WAY_DECLARE_PROPERTY(T, name, setter)                                                                         \
    virtual T name() const = 0;                                                                                       \
    virtual void setter(T value) = 0;
    WAY_APP_STORE_WINDOW_SHARED_PROPERTIES(WAY_DECLARE_PROPERTY)
    WAY_APP_STORE_WINDOW_CHROME_PROPERTIES(WAY_DECLARE_PROPERTY)
#undef WAY_DECLARE_PROPERTY
};
