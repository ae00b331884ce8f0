#include "app/shell/NotificationController.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app/shell/WebLink.h"
#include "app/widgets/BackgroundArrowView.h"
#include "app/widgets/FlatButton.h"
#include "app/widgets/KZColors.h"
#include "app/widgets/NSKestrinProgressIndicator.h"
#include "app/widgets/TextAttributes.h"
#include "os/base/Bundle.h"
#include "os/base/Date.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Log.h"
#include "os/base/Timer.h"

namespace {

constexpr const char* kUploadingTitle = "Uploading item ...";
constexpr int kCharacterWidth = 7;
constexpr int kTitlePadding = 30;
constexpr int kScreenMargin = 5;
constexpr int kArrowZone = 13; // the inset and the arrow's 12 points
constexpr int kArrowEnd = 11;  // the arrow's half width, a rounded corner and the inset from either end
constexpr double kCompleteProgress = 100.0;
constexpr double kWorthShowing = 3.0;
constexpr os::Seconds kPlacementPoll{0.02};
constexpr int kPlacementPolls = 50; // a second

QPointer<NotificationController> sharedController;

std::function<void(const QUrl&)>& urlOpener()
{
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

// The last progress an upload reported while another notice stood: shown
// once that notice's time is up, unless the upload has ended meanwhile.
struct HeldProgress {
    QRect anchor;
    std::optional<QString> title;
    double progress;
};
std::optional<HeldProgress> heldProgress;

void showHeldProgress()
{
    if (std::optional<HeldProgress> held = std::exchange(heldProgress, std::nullopt))
        NotificationController::showFor(held->anchor, held->title, QString(), NotificationController::Progress,
                                        held->progress);
}

// The one pending dismissal. Never destroyed: it may be due while the
// process ends.
os::Timer& dismissal()
{
    static auto* timer = new os::Timer(os::Timer::oneShot(os::DispatchQueue::main(), os::Seconds(0), [] {
        std::optional<HeldProgress> held = std::exchange(heldProgress, std::nullopt);
        NotificationController::dismiss();
        heldProgress = std::move(held);
        showHeldProgress();
    }));
    return *timer;
}

// How long a notice of `status` stays; none for those that stay until told.
std::optional<double> dismissalDelay(int status)
{
    switch (status) {
    case NotificationController::Success:
        return 0.8;
    case NotificationController::Progress:
    case NotificationController::Permanent:
        return std::nullopt;
    case NotificationController::SignInNeeded:
        return 25.0;
    case NotificationController::FirstRun:
        return 3.0;
    default:
        return 5.0;
    }
}

QRect anchorOrCursor(const QRect& anchor)
{
    return anchor.isNull() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
}

// Whether a progress report leaves the pop-up as it is: another notice keeps
// its whole time (the upload's progress is held until it has gone), and a
// complete upload with no progress shown has nothing to close.
bool progressWaits(const QRect& anchor, const std::optional<QString>& title, int status, double progress)
{
    if (status != NotificationController::Progress)
        return false;
    if (progress >= kCompleteProgress)
        heldProgress.reset();
    if (!sharedController)
        return progress >= kCompleteProgress;
    if (sharedController->status() == NotificationController::Progress)
        return false;
    if (progress < kCompleteProgress)
        heldProgress = HeldProgress{anchor, title, progress};
    return true;
}

} // namespace

NotificationController::NotificationController()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      arrowView_(new BackgroundArrowView(this)),
      linkButton_(new FlatButton(arrowView_)),
      progressIndicator_(new NSKestrinProgressIndicator(arrowView_))
{
    // A tool-tip window: above the others, placed exactly where we put it,
    // not in the task bar, and not taking the keyboard from the user's window.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    arrowView_->setBackgroundFillColor(KZColors::kz_whiteTwoColor());
    QFont font = linkButton_->font();
    font.setFamily("DejaVu Sans");
    font.setPixelSize(13);
    linkButton_->setFont(font);
    setButtonTextColor(*linkButton_, KZColors::kz_slateColor());
    connect(linkButton_, &QAbstractButton::clicked, this, [this] { pressLink(); });

    progressIndicator_->setEmptyColor(Qt::transparent);
    progressIndicator_->setProgressColor(
        QColor::fromRgbF(55.0f / 255.0f, 125.0f / 255.0f, 255.0f / 255.0f, 1.0f));
    progressIndicator_->hide();
}

void NotificationController::layOut(bool arrowDown)
{
    arrowView_->setGeometry(rect());
    arrowView_->setArrowDirection(arrowDown ? BackgroundArrowView::ArrowDirection::Down
                                            : BackgroundArrowView::ArrowDirection::Up);
    const int top = arrowDown ? 1 : kArrowZone;
    // The lines of a wrapped title below the first make the pop-up taller.
    const int moreLinesHeight = height() - kHeight;
    if (linkButton_->wordWrap())
        linkButton_->setGeometry(kTitlePadding / 2, top + 5, width() - kTitlePadding, 20 + moreLinesHeight);
    else
        linkButton_->setGeometry(0, top + 5, width(), 20);
    progressIndicator_->setGeometry(kTitlePadding / 2, top + 30 + moreLinesHeight, width() - kTitlePadding, 5);
    // Without a compositing manager the corners would show black: the window
    // takes the outline's shape as well.
    setMask(QRegion(arrowView_->outline().toFillPolygon().toPolygon()));
}

NotificationController::~NotificationController() = default;

void NotificationController::placeAt(const QRect& view)
{
    const QRect anchor = anchorOrCursor(view);
    QScreen* first = QGuiApplication::primaryScreen();
    QScreen* anchorScreen = QGuiApplication::screenAt(anchor.center());
    if (anchorScreen == nullptr)
        anchorScreen = first;

    // As wide as the title asks, but no wider than the screen: a longer title
    // (a long path of a saved picture) wraps onto more lines instead of
    // running off the screen cut short.
    int width = int(linkButton_->text().size()) * kCharacterWidth + kTitlePadding;
    const QRect available = first != nullptr ? first->availableGeometry() : QRect();
    const int widest = available.width() - 2 * kScreenMargin;
    const bool wraps = first != nullptr && width > widest && widest > kTitlePadding;
    if (wraps)
        width = widest;
    linkButton_->setWordWrap(wraps);
    const int oneLine = linkButton_->heightForWidth(-1);
    const int titleHeight = wraps ? linkButton_->heightForWidth(width - kTitlePadding) : oneLine;
    const int height = std::min(kHeight + titleHeight - oneLine, std::max(kHeight, available.height()));

    // Below the item, its top touching the item; above it when the item lies
    // in the lower half of its screen (a panel at the bottom).
    const bool above = anchorScreen != nullptr && anchor.center().y() > anchorScreen->geometry().center().y();
    const int centred = int(std::lround(float(anchor.x() + anchor.width() * 0.5 - width * 0.5)));
    int x = centred;
    const int y = above ? anchor.y() - height : anchor.y() + anchor.height();
    if (first != nullptr) {
        const int limit = available.x() + available.width() - kScreenMargin;
        if (x + width > limit)
            x -= x + width - limit;
        // Nor does it start off the left edge (an item at the far left).
        x = std::max(x, available.x() + kScreenMargin);
    }
    setGeometry(x, y, width, height);
    // The arrow points at the item: moved by as much as the pop-up was moved
    // to keep to the screen, within its straight edge.
    arrowView_->setArrowX(std::clamp(int(width * 0.5) + centred - x, kArrowEnd, std::max(kArrowEnd, width - kArrowEnd)));
    layOut(above);
}

NotificationController* NotificationController::create(const QRect& anchor, const std::optional<QString>& title)
{
    auto* controller = new NotificationController();
    if (title)
        controller->linkButton_->setText(*title);
    controller->placeAt(anchor);
    return controller;
}

NotificationController* NotificationController::prepareControllerForView(const QRect& view,
                                                                           const std::optional<QString>& title)
{
    NotificationController* controller = create(view, title);
    controller->show();
    controller->raise();
    return controller;
}

void NotificationController::showWhenPlaced(std::function<QRect()> anchor)
{
    placement_ = std::make_unique<os::Timer>(os::DispatchQueue::main(), kPlacementPoll,
                                             [this, anchor = std::move(anchor), polls = 0]() mutable {
        const QRect placed = anchor();
        if (placed.isNull() && ++polls < kPlacementPolls)
            return;
        placeAt(placed); // sized for the title it has by now
        show();
        raise();
        placement_->cancel();
        // The notice's time runs from when it can be seen.
        if (pendingDismissal_) {
            dismissal().start(os::Seconds(*pendingDismissal_));
            pendingDismissal_.reset();
        }
    });
    placement_->start();
}

NotificationController* NotificationController::showFor(const std::function<QRect()>& anchor,
                                                        const std::optional<QString>& title,
                                                        const std::optional<QString>& url, int status, double progress)
{
    if (progressWaits(anchor(), title, status, progress))
        return sharedController;
    if (!sharedController) {
        const QRect now = anchor();
        if (now.isNull() && QSystemTrayIcon::isSystemTrayAvailable()) {
            sharedController = create(now, title);
            sharedController->showWhenPlaced(anchor);
        }
    }
    return showFor(anchor(), title, url, status, progress);
}

NotificationController* NotificationController::showFor(const QRect& anchor, const std::optional<QString>& title,
                                                        const std::optional<QString>& url, int status,
                                                        double progress)
{
    if (progressWaits(anchor, title, status, progress))
        return sharedController;
    if (!sharedController)
        sharedController = prepareControllerForView(anchor, title);
    NotificationController* controller = sharedController;
    dismissal().cancel();
    controller->pendingDismissal_.reset();
    controller->status_ = status;

    controller->link_ = url.value_or(QString());
    if (title)
        controller->linkButton_->setText(*title);

    if (status == Success)
        setButtonTextColor(*controller->linkButton_, KZColors::kz_greenyBlueColor());
    else if (status == Failure)
        setButtonTextColor(*controller->linkButton_, QColor(Qt::red));

    if (status == Progress) {
        controller->progressIndicator_->show();
        if (progress > -1.0)
            controller->progressIndicator_->setDoubleValue(progress);
        if (progress >= kCompleteProgress) {
            dismiss();
            return nullptr;
        }
    } else if (const std::optional<double> delay = dismissalDelay(status)) {
        if (controller->placement_ && !controller->isVisible())
            controller->pendingDismissal_ = *delay; // started once it is shown under the icon
        else
            dismissal().start(os::Seconds(*delay));
    }
    return controller;
}

void NotificationController::dismiss()
{
    dismissal().cancel();
    heldProgress.reset();
    if (QPointer<NotificationController> controller = sharedController) {
        sharedController = nullptr;
        controller->placement_.reset(); // one still waiting for its anchor is not shown after all
        controller->close();            // deletes it, later
    }
}

void NotificationController::showProgressIfNeededForView(const QRect& anchor, float progress, double startTime)
{
    const double elapsed = os::Date::now().timeIntervalSinceReferenceDate() - startTime;
    if (elapsed / progress * 100 > kWorthShowing) {
        const QString title = QString::fromStdString(os::Bundle::main().localizedString(kUploadingTitle));
        showFor(anchor, title, QString(), Progress, double(progress * 100.0f));
    }
}

NotificationController* NotificationController::shared() { return sharedController; }

void NotificationController::setUrlOpener(std::function<void(const QUrl&)> opener)
{
    urlOpener() = opener ? std::move(opener) : [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

void NotificationController::pressLink()
{
    if (link_.isEmpty())
        return;
    // The same check as the status menu's: only a web page is opened.
    const QUrl url(link_, QUrl::StrictMode);
    if (!isWebLink(url)) {
        os::log("Not opened, no valid URL: " + link_.toStdString());
        return;
    }
    urlOpener()(url);
}
