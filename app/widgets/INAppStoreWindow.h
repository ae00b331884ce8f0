/*
 * Declares INAppStoreWindow, a FramelessWindow that also implements the WAYAppStoreWindow property
 * interface, with its version and geometry constants, static defaults for looks and measurements,
 * and the state behind every property. Most getters are inline reads of a matching member, and
 * most setters are defined out of line, where they store the value and then run the layout again,
 * redisplay the bars, or both. A few setters defined here only store their value, which takes
 * effect at the next layout or full-screen change. Custom buttons, the delegate proxy, the two bar
 * containers and the notification tokens are the state that ties the window to its helpers.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QFont>
#include <QPointer>

#include "app/widgets/FramelessWindow.h"
#include "app/widgets/WAYAppStoreWindow.h"
#include "os/base/ObserverToken.h"

class INAppStoreWindowDelegateProxy;
class INMovableByBackgroundContainerView;
class INWindowButton;

// A window with a taller, custom-drawn title bar and an optional bottom bar.
// It lays its buttons out inside the taller bar, draws the bars (gradients,
// separators, a highlight line and a noise pattern), draws the title, lets the
// user drag the window by a bar, and keeps all of it in place across key and
// main changes, full screen, sheets, toolbars and document edits.
//
// The bars' looks depend on the AppKit version the design was drawn for
// (appKitVersion(), a constant that tests replace). Main thread only.
class INAppStoreWindow : public FramelessWindow, public WAYAppStoreWindow {
public:
    // The version whose looks this window draws.
    static constexpr double kAppKitVersionNumber = 1265;
    // Looks change at these versions.
    static constexpr double kFlatLooksVersion = 1138;
    static constexpr double kNoPatternVersion = 1343;
    // The starting value of both the traffic-light and the full-screen button top margins.
    static constexpr double kDefaultTopMargin = 3;
    // The smallest gap the title keeps from the left buttons and from the full-screen button.
    static constexpr double kTitleGap = 8;
    // Applied as a pixel size after truncation to an int.
    static constexpr double kDefaultTitleFontSize = 13;
    static constexpr const char* kDefaultTitleFontFamily = "DejaVu Sans";

    explicit INAppStoreWindow(QRectF contentRect = QRectF(0, 0, 480, 270), unsigned styleMask = kDefaultStyleMask,
                              QWidget* parent = nullptr);
    ~INAppStoreWindow() override;

    // One value shared by all windows, not per instance.
    static double appKitVersion();
    static void setAppKitVersion(double version);

    // Process-wide, measured once from a standard window: the bar height,
    // the close button's x and the gap between close and minimise.
    static double standardTitleBarHeight();
    static double defaultTrafficLightButtonsLeftMargin();
    static double defaultTrafficLightSeparation();

    // The default looks, active (drawsAsMainWindow) or not.
    static INGradient defaultTitleBarGradient(bool drawsAsMainWindow);
    static INGradient defaultBottomBarGradient(bool drawsAsMainWindow);
    static QColor defaultBaselineSeparatorColor(bool drawsAsMainWindow);
    static QColor defaultTitleTextColor(bool drawsAsMainWindow);
    static QFont defaultTitleFont();
    static INTitleShadow defaultTitleTextShadow();

    // The interface's window is this object itself.
    FramelessWindow& window() override { return *this; }
    void setDelegate(WindowDelegate* delegate) override;
    WindowDelegate* delegate() const override;
    // There is never a title divider.
    QWidget* titleDivider() const override { return nullptr; }
    QWidget* titleBarView() const override;
    void setTitleBarView(QWidget* view) override;

    double titleBarHeight() const override { return titleBarHeight_; }
    // Through the interface, a height change always adjusts the window frame.
    void setTitleBarHeight(double height) override { setTitleBarHeight(height, true); }
    void setTitleBarHeight(double height, bool adjustWindowFrame);
    bool centerTrafficLightButtons() const override { return centerTrafficLightButtons_; }
    void setCenterTrafficLightButtons(bool value) override;
    double trafficLightButtonsLeftMargin() const override { return trafficLightButtonsLeftMargin_; }
    void setTrafficLightButtonsLeftMargin(double value) override;
    double trafficLightButtonsTopMargin() const override { return trafficLightButtonsTopMargin_; }
    // Only stores the margin; call layoutTrafficLightsAndContent to apply it right away.
    void setTrafficLightButtonsTopMargin(double value) override;

    double bottomBarHeight() const override { return bottomBarHeight_; }
    void setBottomBarHeight(double value) override;
    QWidget* bottomBarView() const override;
    void setBottomBarView(QWidget* view) override;
    bool centerFullScreenButton() const override { return centerFullScreenButton_; }
    void setCenterFullScreenButton(bool value) override;
    bool verticalTrafficLightButtons() const override { return verticalTrafficLightButtons_; }
    void setVerticalTrafficLightButtons(bool value) override;
    bool verticallyCenterTitle() const override { return verticallyCenterTitle_; }
    void setVerticallyCenterTitle(bool value) override;
    bool hideTitleBarInFullScreen() const override { return hideTitleBarInFullScreen_; }
    // Only stored; read by the full-screen transition handlers and by contentViewFrame.
    void setHideTitleBarInFullScreen(bool value) override { hideTitleBarInFullScreen_ = value; }
    bool showsBaselineSeparator() const override { return showsBaselineSeparator_; }
    void setShowsBaselineSeparator(bool value) override;
    bool showsBottomBarSeparator() const override { return showsBottomBarSeparator_; }
    void setShowsBottomBarSeparator(bool value) override;
    double fullScreenButtonRightMargin() const override;
    void setFullScreenButtonRightMargin(double value) override;
    double fullScreenButtonTopMargin() const override { return fullScreenButtonTopMargin_; }
    // Only stored; it takes effect at the next layout.
    void setFullScreenButtonTopMargin(double value) override { fullScreenButtonTopMargin_ = value; }
    double trafficLightSeparation() const override { return trafficLightSeparation_; }
    void setTrafficLightSeparation(double value) override;
    double mouseDragDetectionThreshold() const override { return mouseDragDetectionThreshold_; }
    void setMouseDragDetectionThreshold(double value) override;
    bool showsTitle() const override { return showsTitle_; }
    void setShowsTitle(bool value) override;
    bool showsTitleInFullscreen() const override { return showsTitleInFullscreen_; }
    void setShowsTitleInFullscreen(bool value) override;
    bool showsDocumentProxyIcon() const override { return showsDocumentProxyIcon_; }
    void setShowsDocumentProxyIcon(bool value) override;
    // These button getters return only custom buttons: null when none is set or after the button
    // has been deleted, even though a standard button may be showing.
    INWindowButton* closeButton() const override { return customButton(ButtonKind::close); }
    void setCloseButton(INWindowButton* button) override { setCustomButton(ButtonKind::close, button); }
    INWindowButton* minimizeButton() const override { return customButton(ButtonKind::miniaturize); }
    void setMinimizeButton(INWindowButton* button) override { setCustomButton(ButtonKind::miniaturize, button); }
    INWindowButton* zoomButton() const override { return customButton(ButtonKind::zoom); }
    void setZoomButton(INWindowButton* button) override { setCustomButton(ButtonKind::zoom, button); }
    INWindowButton* fullScreenButton() const override { return customButton(ButtonKind::fullScreen); }
    void setFullScreenButton(INWindowButton* button) override { setCustomButton(ButtonKind::fullScreen, button); }
    // Empty means the default title font is used and the title may count as native.
    std::optional<QFont> titleFont() const override { return titleFont_; }
    void setTitleFont(std::optional<QFont> font) override;
    // The getters return exactly what was set; the default* functions are not applied here.
    INGradient titleBarGradient() const override { return titleBarGradient_; }
    void setTitleBarGradient(INGradient gradient) override;
    INGradient bottomBarGradient() const override { return bottomBarGradient_; }
    void setBottomBarGradient(INGradient gradient) override;
    QColor baselineSeparatorColor() const override { return baselineSeparatorColor_; }
    void setBaselineSeparatorColor(QColor color) override;
    QColor titleTextColor() const override { return titleTextColor_; }
    void setTitleTextColor(QColor color) override;
    std::optional<INTitleShadow> titleTextShadow() const override { return titleTextShadow_; }
    void setTitleTextShadow(std::optional<INTitleShadow> shadow) override;
    INGradient inactiveTitleBarGradient() const override { return inactiveTitleBarGradient_; }
    void setInactiveTitleBarGradient(INGradient gradient) override;
    INGradient inactiveBottomBarGradient() const override { return inactiveBottomBarGradient_; }
    void setInactiveBottomBarGradient(INGradient gradient) override;
    QColor inactiveBaselineSeparatorColor() const override { return inactiveBaselineSeparatorColor_; }
    void setInactiveBaselineSeparatorColor(QColor color) override;
    QColor inactiveTitleTextColor() const override { return inactiveTitleTextColor_; }
    void setInactiveTitleTextColor(QColor color) override;
    std::optional<INTitleShadow> inactiveTitleTextShadow() const override { return inactiveTitleTextShadow_; }
    void setInactiveTitleTextShadow(std::optional<INTitleShadow> shadow) override;
    INBarDrawingBlock titleBarDrawingBlock() const override { return titleBarDrawingBlock_; }
    void setTitleBarDrawingBlock(INBarDrawingBlock block) override;
    INBarDrawingBlock bottomBarDrawingBlock() const override { return bottomBarDrawingBlock_; }
    void setBottomBarDrawingBlock(INBarDrawingBlock block) override;
    bool drawsTitlePatternOverlay() const override { return drawsTitlePatternOverlay_; }
    void setDrawsTitlePatternOverlay(bool value) override;

    // The visible toolbar's height, 0 without one.
    double toolbarHeight() const { return visibleToolbarHeight(); }
    // The bars' containers in the theme frame.
    INMovableByBackgroundContainerView& titleBarContainer() const { return *titleBarContainer_; }
    INMovableByBackgroundContainerView& bottomBarContainer() const { return *bottomBarContainer_; }
    // The height the bar takes again after full screen.
    double cachedTitleBarHeight() const { return cachedTitleBarHeight_; }

    // Where the content view goes (theme frame space).
    QRectF contentViewFrame() const;
    // Counts the bars' redisplays: drawings cached before are stale.
    unsigned drawingGeneration() const { return drawingGeneration_; }
    // Lays the buttons and the content out again.
    void layoutTrafficLightsAndContent();

    // The title's frame in the title bar (AppKit space, vertically centred
    // when asked) and the look to draw it with; `native` when no title
    // attribute is set (it is then drawn with the defaults).
    struct TitleLayout {
        // In title bar coordinates, clipped in width to avoid the full-screen button.
        QRectF frame;
        QFont font;
        QColor color;
        INTitleShadow shadow;
        // True only when none of the five title attributes is set.
        bool native = true;
    };
    TitleLayout titleLayout() const;

    // Overrides of the window's behaviour.
    void becomeKeyWindow() override;
    void resignKeyWindow() override;
    void becomeMainWindow() override;
    void resignMainWindow() override;
    void setContentView(QWidget* view) override;
    void setTitle(const QString& title) override;
    void setMaxSize(QSizeF size) override;
    void setMinSize(QSizeF size) override;
    void setToolbar(QToolBar* toolbar) override;
    void toggleToolbarShown() override;
    // Ignores frame changes while the base class applies the new mask, then lays out and repaints.
    void setStyleMask(unsigned mask) override;
    // Does nothing while a style-mask change is in progress.
    void setFrame(const QRectF& frame, bool display) override;
    void setRepresentedURL(const QString& url) override;

protected:
    void layoutContentView() override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    INWindowButton* customButton(ButtonKind kind) const;
    void setCustomButton(ButtonKind kind, INWindowButton* button);
    QAbstractButton* buttonToLayout(ButtonKind kind) const;
    void updateTitleBarAndBottomBar();
    void redisplayBars();
    void setUpTrackingArea();
    void windowWillEnterFullScreen();
    void windowWillExitFullScreen();
    void windowDidExitFullScreen();

    // Set to 0 while the title bar is hidden in full screen.
    double titleBarHeight_ = 0;
    // Updated only by setTitleBarHeight and construction, never by the full-screen handlers.
    double cachedTitleBarHeight_ = 0;
    double bottomBarHeight_ = 0;
    // Both button groups are centred vertically in the bar by default; the full-screen button is
    // not centred by default.
    bool centerTrafficLightButtons_ = true;
    bool verticalTrafficLightButtons_ = false;
    bool centerFullScreenButton_ = false;
    bool verticallyCenterTitle_ = false;
    double trafficLightButtonsLeftMargin_ = 0;
    double trafficLightButtonsTopMargin_ = kDefaultTopMargin;
    double fullScreenButtonTopMargin_ = kDefaultTopMargin;
    // Empty until set, or until the first layout with a full-screen button stores the measured
    // value.
    std::optional<double> fullScreenButtonRightMargin_;
    // Filled in by the constructor from the standard window's measurement.
    double trafficLightSeparation_ = 0;
    bool hideTitleBarInFullScreen_ = false;
    bool showsBaselineSeparator_ = true;
    bool showsBottomBarSeparator_ = true;
    bool showsTitle_ = false;
    bool showsTitleInFullscreen_ = false;
    bool showsDocumentProxyIcon_ = false;
    bool drawsTitlePatternOverlay_ = true;
    // Kept here and pushed to both containers whenever it changes.
    double mouseDragDetectionThreshold_ = 1.0;
    std::optional<QFont> titleFont_;
    INGradient titleBarGradient_;
    INGradient bottomBarGradient_;
    INGradient inactiveTitleBarGradient_;
    INGradient inactiveBottomBarGradient_;
    // An invalid colour means unset, and titleLayout then falls back to the defaults.
    QColor baselineSeparatorColor_;
    QColor inactiveBaselineSeparatorColor_;
    QColor titleTextColor_;
    QColor inactiveTitleTextColor_;
    // nullopt means unset, and the default shadow is used.
    std::optional<INTitleShadow> titleTextShadow_;
    std::optional<INTitleShadow> inactiveTitleTextShadow_;
    INBarDrawingBlock titleBarDrawingBlock_;
    INBarDrawingBlock bottomBarDrawingBlock_;
    // One slot per ButtonKind value, indexed by its integer; QPointer clears itself when a button
    // is deleted.
    std::array<QPointer<INWindowButton>, 8> customButtons_{};

    // True only during setStyleMask's call to the base class.
    bool settingStyleMask_ = false;
    unsigned drawingGeneration_ = 0;
    // Owned here and installed as the base delegate until the destructor clears it.
    std::unique_ptr<INAppStoreWindowDelegateProxy> delegateProxy_;
    // Created with this window as their Qt parent, which owns them; null only before the
    // constructor creates them.
    INMovableByBackgroundContainerView* titleBarContainer_ = nullptr;
    INMovableByBackgroundContainerView* bottomBarContainer_ = nullptr;
    // The tokens for the resize, move, sheet-end and, depending on the version, full-screen
    // observers.
    std::vector<os::ObserverToken> observers_;
    QMetaObject::Connection applicationState_;
};
