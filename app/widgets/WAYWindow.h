#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/FramelessWindow.h"

class QAbstractButton;
class WAYWindowDelegateProxy;

// A window whose content fills the whole frame under a standard title bar
// made taller by an invisible accessory, with its close, minimise and zoom
// buttons moved into that taller bar, and optional vibrant content. It
// watches its own delegate messages through a proxy while the application
// keeps its delegate. Main thread only.
class WAYWindow : public FramelessWindow, public WindowDelegate {
public:
    static constexpr double kButtonGap = 6.0;
    static constexpr const char* kAutoLayoutWarningFormat =
        "WARNING: [%@ %@] does not work yet with NSView instances, that use auto-layout.";
    static constexpr const char* kReplaceSubviewSelector = "replaceSubview:withView:resizing:";
    static constexpr const char* kVibrantDarkAppearanceName = "NSAppearanceNameVibrantDark";
    static constexpr const char* kVibrantLightAppearanceName = "NSAppearanceNameVibrantLight";
    static constexpr const char* kAquaAppearanceName = "NSAppearanceNameAqua";

    explicit WAYWindow(QRectF contentRect = QRectF(0, 0, 480, 270), unsigned styleMask = kDefaultStyleMask,
                       QWidget* parent = nullptr);
    ~WAYWindow() override;

    // Whether the visual-effect view exists.
    static bool supportsVibrantAppearances();
    // The standard bar's height: 600 minus the content height of a titled
    // 800 x 600 frame.
    static float defaultTitleBarHeight();
    // The margins the last set-up measured from the standard close button.
    static float defaultTrafficLightButtonsLeftMargin();
    static float defaultTrafficLightButtonsTopMargin();

    // The class name the window's messages give.
    virtual const char* className() const { return "WAYWindow"; }

    double titleBarHeight() const { return titleBarHeight_; }
    // Never below the standard height; the top edge stays where it is.
    void setTitleBarHeight(double height);
    // The view that holds the buttons.
    QWidget* titleBarView() const { return &titlebarView(); }
    bool centerTrafficLightButtons() const { return centerTrafficLightButtons_; }
    void setCenterTrafficLightButtons(bool center);
    double trafficLightButtonsLeftMargin() const { return trafficLightButtonsLeftMargin_; }
    void setTrafficLightButtonsLeftMargin(double margin) { trafficLightButtonsLeftMargin_ = margin; }
    double trafficLightButtonsTopMargin() const { return trafficLightButtonsTopMargin_; }
    void setTrafficLightButtonsTopMargin(double margin) { trafficLightButtonsTopMargin_ = margin; }
    bool hidesTitle() const { return hidesTitle_; }
    void setHidesTitle(bool hides);

    WAYWindowDelegateProxy& delegateProxy() const { return *delegateProxy_; }
    const std::vector<QAbstractButton*>& standardButtons() const { return standardButtons_; }
    const TitlebarAccessoryViewController* dummyTitlebarAccessoryViewController() const;

    // The application's delegate; the proxy stays the window's real one.
    void setDelegate(WindowDelegate* delegate);
    WindowDelegate* delegate() const;

    void setContentViewAppearanceVibrantDark();
    void setContentViewAppearanceVibrantLight();
    // Puts the content into a visual-effect view of `material`; nothing
    // without vibrancy.
    void setContentViewAppearance(int material);
    void setVibrantDarkAppearance() { appearanceName_ = kVibrantDarkAppearanceName; }
    void setVibrantLightAppearance() { appearanceName_ = kVibrantLightAppearanceName; }
    void setAquaAppearance() { appearanceName_ = kAquaAppearanceName; }
    const std::string& appearanceName() const { return appearanceName_; }

    // Puts `replacement` where `old` is, moving `old`'s children into it;
    // `old` goes. With `resizing`, the new view takes the old one's frame.
    void replaceSubview(QWidget* old, QWidget* replacement, bool resizing);
    QWidget* replaceSubview(QWidget* old, const std::function<QWidget*()>& makeViewOfClass);

    void setFrame(const QRectF& frame, bool display) override;
    void orderFront();

    bool respondsTo(WindowDelegateMethod method) const override;
    void windowMessage(WindowDelegateMethod method, FramelessWindow& window) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setUp();
    void setNeedsLayout();

    double titleBarHeight_;
    bool centerTrafficLightButtons_ = false;
    double trafficLightButtonsLeftMargin_ = 0;
    double trafficLightButtonsTopMargin_ = 0;
    bool hidesTitle_ = false;
    bool hasDummyAccessory_ = false;
    std::string appearanceName_;
    std::unique_ptr<WAYWindowDelegateProxy> delegateProxy_;
    std::vector<QAbstractButton*> standardButtons_;
};
