#pragma once

#include <string_view>

#include "app/widgets/WAYAppStoreWindow.h"
#include "app/widgets/WAYWindow.h"

// The window made where the system draws the full-size-content title bar
// itself. It takes the settings of the custom-chrome window that it has too
// (bar height, button centring and margins) and answers every other one by
// logging kUnimplementedWarningFormat and doing nothing: its getters answer
// nil, NO or 0. Main thread only.
class WAYDefensiveWindow : public WAYWindow, public WAYAppStoreWindow {
public:
    static constexpr const char* kUnimplementedWarningFormat =
        "WARNING: Instances of '%@' do not implement %@; yet. Prevented an exception for sending unrecognized "
        "selector.";

    using WAYWindow::WAYWindow;

    const char* className() const override { return "WAYDefensiveWindow"; }

    FramelessWindow& window() override { return *this; }
    void setDelegate(WindowDelegate* delegate) override { WAYWindow::setDelegate(delegate); }
    WindowDelegate* delegate() const override { return WAYWindow::delegate(); }
    QWidget* titleDivider() const override;
    QWidget* titleBarView() const override { return WAYWindow::titleBarView(); }
    void setTitleBarView(QWidget* view) override;

    double titleBarHeight() const override { return WAYWindow::titleBarHeight(); }
    void setTitleBarHeight(double value) override { WAYWindow::setTitleBarHeight(value); }
    bool centerTrafficLightButtons() const override { return WAYWindow::centerTrafficLightButtons(); }
    void setCenterTrafficLightButtons(bool value) override { WAYWindow::setCenterTrafficLightButtons(value); }
    double trafficLightButtonsLeftMargin() const override { return WAYWindow::trafficLightButtonsLeftMargin(); }
    void setTrafficLightButtonsLeftMargin(double value) override
    {
        WAYWindow::setTrafficLightButtonsLeftMargin(value);
    }
    double trafficLightButtonsTopMargin() const override { return WAYWindow::trafficLightButtonsTopMargin(); }
    void setTrafficLightButtonsTopMargin(double value) override { WAYWindow::setTrafficLightButtonsTopMargin(value); }

#define WAY_DEFENSIVE_ABSORB(T, name, setter)                                                                         \
    T name() const override                                                                                           \
    {                                                                                                                 \
        absorb(#name);                                                                                                \
        return {};                                                                                                    \
    }                                                                                                                 \
    void setter(T) override { absorb(#setter ":"); }
    WAY_APP_STORE_WINDOW_CHROME_PROPERTIES(WAY_DEFENSIVE_ABSORB)
#undef WAY_DEFENSIVE_ABSORB

private:
    // Logs that `selector` of the custom-chrome window was sent here.
    static void absorb(std::string_view selector);
};
