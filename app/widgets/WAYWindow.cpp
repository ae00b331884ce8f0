/*
 * Builds a frameless window whose title bar can be taller than standard and whose close, minimise
 * and zoom buttons it places itself. Window messages go through a delegate proxy that holds both
 * this window and the application's delegate. Whenever the frame changes, the window is shown or a
 * resize message arrives, setNeedsLayout repositions the buttons from the margins and the centring
 * flag. The default margins are shared by all windows and come from the last window set up with a
 * close button.
 */
#include "app/widgets/WAYWindow.h"

#include <algorithm>

#include <QAbstractButton>
#include <QLayout>

#include "app/widgets/VisualEffectView.h"
#include "app/widgets/WAYWindowDelegateProxy.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

namespace {

// Process-wide: each setUp that finds a close button overwrites this value, so every later window
// starts from the last measured margin.
float& sharedLeftMargin()
{
    static float margin = 0;
    return margin;
}

float& sharedTopMargin()
{
    static float margin = 0;
    return margin;
}

} // namespace

WAYWindow::WAYWindow(QRectF contentRect, unsigned styleMask, QWidget* parent)
    : FramelessWindow(contentRect, styleMask, parent), titleBarHeight_(defaultTitleBarHeight())
{
    setUp();
}

WAYWindow::~WAYWindow()
{
    FramelessWindow::setDelegate(nullptr);
}

bool WAYWindow::supportsVibrantAppearances()
{
    return VisualEffectView::classExists();
}

float WAYWindow::defaultTitleBarHeight()
{
    // The standard bar height is what a titled frame loses to its content; for example, a 600-high
    // frame with a 578-high content rect gives 22.
    const QRectF content = contentRectForFrameRect(QRectF(0, 0, 800, 600), kTitledWindowMask);
    return static_cast<float>(600 - content.height());
}

float WAYWindow::defaultTrafficLightButtonsLeftMargin()
{
    return sharedLeftMargin();
}

float WAYWindow::defaultTrafficLightButtonsTopMargin()
{
    return sharedTopMargin();
}

void WAYWindow::setUp()
{
    delegateProxy_ = std::make_unique<WAYWindowDelegateProxy>();
    delegateProxy_->setFirstDelegate(this);
    FramelessWindow::setDelegate(delegateProxy_.get());
    for (ButtonKind kind : {ButtonKind::close, ButtonKind::miniaturize, ButtonKind::zoom}) {
        if (QAbstractButton* button = standardWindowButton(kind); button != nullptr)
            standardButtons_.push_back(button);
    }
    centerTrafficLightButtons_ = true;
    if (QAbstractButton* close = standardWindowButton(ButtonKind::close); close != nullptr) {
        // In the bar's own space: y up from its bottom.
        const QWidget& bar = titlebarView();
        const QRectF frame = flipped(QRectF(close->geometry()), bar.height());
        sharedLeftMargin() = static_cast<float>(frame.x());
        // The top margin is the gap above the button: a 22-high bar and a 14-high button whose
        // bottom is 4 up give 22 - 18 = 4.
        sharedTopMargin() = static_cast<float>(bar.height() - (frame.y() + frame.height()));
    }
    trafficLightButtonsLeftMargin_ = sharedLeftMargin();
    trafficLightButtonsTopMargin_ = sharedTopMargin();
    setStyleMask(styleMask() | kFullSizeContentViewWindowMask);
    setHidesTitle(true);
    // The window takes its own messages until the application sets a delegate.
    FramelessWindow::setDelegate(this);
    setNeedsLayout();
}

void WAYWindow::setTitleBarHeight(double height)
{
    const double standard = defaultTitleBarHeight();
    // Heights below the standard are raised to it, so asking for 10 when the standard is 22 gives
    // 22, and the accessory height is never negative.
    height = std::max(height, standard);
    const double delta = height - titleBarHeight_;
    titleBarHeight_ = height;
    if (hasDummyAccessory_) {
        removeTitlebarAccessoryViewControllerAtIndex(0);
        hasDummyAccessory_ = false;
    }
    auto* dummy = new QWidget;
    // The accessory supplies only the extra height: asking for 40 against a standard 22 makes it
    // 18 high.
    dummy->resize(10, static_cast<int>(height - standard));
    addTitlebarAccessoryViewController(TitlebarAccessoryViewController{dummy, height});
    hasDummyAccessory_ = true;
    QRectF next = frame();
    // Raising the top by delta and growing the height by delta keeps the bottom edge in place;
    // going from 22 to 40 raises the top by 18.
    next.moveTop(next.y() - delta);
    next.setHeight(next.height() + delta);
    setNeedsLayout();
    setFrame(next, false);
}

const TitlebarAccessoryViewController* WAYWindow::dummyTitlebarAccessoryViewController() const
{
    if (!hasDummyAccessory_ || titlebarAccessoryViewControllers().empty())
        return nullptr;
    return &titlebarAccessoryViewControllers().front();
}

void WAYWindow::setCenterTrafficLightButtons(bool center)
{
    centerTrafficLightButtons_ = center;
    setNeedsLayout();
}

void WAYWindow::setHidesTitle(bool hides)
{
    hidesTitle_ = hides;
    setTitleHidden(hides);
}

void WAYWindow::setDelegate(WindowDelegate* delegate)
{
    // Clearing and then reinstalling the proxy also replaces the window itself, which setUp left
    // as the delegate, so the proxy is the delegate from here on.
    delegateProxy_->setSecondaryDelegate(delegate);
    FramelessWindow::setDelegate(nullptr);
    FramelessWindow::setDelegate(delegateProxy_.get());
}

WindowDelegate* WAYWindow::delegate() const
{
    return delegateProxy_->secondaryDelegate();
}

void WAYWindow::setContentViewAppearanceVibrantDark()
{
    setContentViewAppearance(VisualEffectView::kMaterialDark);
}

void WAYWindow::setContentViewAppearanceVibrantLight()
{
    setContentViewAppearance(VisualEffectView::kMaterialLight);
}

void WAYWindow::setContentViewAppearance(int material)
{
    // Without the view class there is no vibrancy, and the content view is left as it is.
    if (!supportsVibrantAppearances())
        return;
    QWidget* view = replaceSubview(contentView(), [] { return new VisualEffectView; });
    static_cast<VisualEffectView*>(view)->setMaterial(material);
    setContentView(view);
}

void WAYWindow::replaceSubview(QWidget* old, QWidget* replacement, bool resizing)
{
    if (replacement == nullptr)
        return;
    if (resizing)
        replacement->setGeometry(old != nullptr ? old->geometry() : QRect());
    if (old != nullptr) {
        replacement->setAttribute(Qt::WA_LayoutOnEntireRect, old->testAttribute(Qt::WA_LayoutOnEntireRect));
        // Only direct children move, and their descendants travel with them. A child held by old's
        // layout is logged and taken out of it, so that layout no longer places it.
        for (QWidget* child : old->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (old->layout() != nullptr && old->layout()->indexOf(child) >= 0) {
                os::log(os::format(kAutoLayoutWarningFormat, std::string(className()),
                                   std::string(kReplaceSubviewSelector)));
                old->layout()->removeWidget(child);
            }
            const QRect place = child->geometry();
            // Reparenting hides a widget, so its geometry is saved beforehand, then reapplied and
            // the widget shown again.
            child->setParent(replacement);
            child->setGeometry(place);
            child->show();
        }
    }
    // A null old view, or the current content view, is replaced as the content view; any other
    // view gives its place in its parent to the replacement, stacked just under it until old is
    // hidden.
    if (old == contentView() || old == nullptr) {
        setContentView(replacement);
    } else {
        QWidget* superview = old->parentWidget();
        replacement->setParent(superview);
        replacement->show();
        replacement->stackUnder(old);
    }
    if (old != nullptr) {
        old->hide();
        old->deleteLater();
    }
    setNeedsLayout();
}

QWidget* WAYWindow::replaceSubview(QWidget* old, const std::function<QWidget*()>& makeViewOfClass)
{
    // The factory must return a widget, which is sized to old and passed on with resizing turned
    // on.
    QWidget* view = makeViewOfClass();
    if (old != nullptr)
        view->setGeometry(old->geometry());
    replaceSubview(old, view, true);
    return view;
}

void WAYWindow::setFrame(const QRectF& frame, bool display)
{
    FramelessWindow::setFrame(frame, display);
    setNeedsLayout();
}

void WAYWindow::orderFront()
{
    show();
    raise();
    setNeedsLayout();
}

void WAYWindow::showEvent(QShowEvent* event)
{
    FramelessWindow::showEvent(event);
    setNeedsLayout();
}

bool WAYWindow::respondsTo(WindowDelegateMethod method) const
{
    return method == WindowDelegateMethod::windowDidResize;
}

void WAYWindow::windowMessage(WindowDelegateMethod method, FramelessWindow&)
{
    if (method == WindowDelegateMethod::windowDidResize)
        setNeedsLayout();
}

void WAYWindow::setNeedsLayout()
{
    const QWidget& bar = titlebarView();
    const double barHeight = bar.height();
    for (std::size_t i = 0; i < standardButtons_.size(); ++i) {
        QAbstractButton* button = standardButtons_[i];
        const double w = button->width();
        const double h = button->height();
        // Buttons run left to right, each one button width plus kButtonGap after the previous;
        // with 14-wide buttons and a left margin of 7, the third starts at 7 + 2 × (14 +
        // kButtonGap).
        const double x = (w + kButtonGap) * static_cast<double>(i) + trafficLightButtonsLeftMargin_;
        // y is in the bar's y-up space: a centred 14-high button in a 22-high bar gets 4;
        // otherwise the top margin is measured down from the bar's top.
        const double y = centerTrafficLightButtons_ ? barHeight / 2 - h / 2 : barHeight - h - trafficLightButtonsTopMargin_;
        // The buttons stand in the theme frame; their place is the bar's.
        QRectF inBar = flipped(QRectF(x, y, w, h), barHeight);
        // Adding the bar's offset within the window turns the bar-relative place into the window
        // coordinates the buttons are set in.
        inBar.translate(bar.mapTo(this, QPoint(0, 0)));
        button->setGeometry(inBar.toRect());
    }
}
