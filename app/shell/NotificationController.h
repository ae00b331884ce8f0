#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace os {
class Timer;
}

class BackgroundArrowView;
class FlatButton;
class NSKestrinProgressIndicator;

// The application's one notice window: a small pop-up hanging from the
// status item with an arrow pointing at it, whose title is a link, with an
// optional progress bar. One pop-up at most exists; the static functions
// show, update and dismiss it. Each notice sets its title colour and when it
// goes by its status (the last notice's time wins). Main thread only.
//
// The anchor is the status item's geometry in global screen coordinates; a
// null rectangle (the desktop reports none) anchors at the mouse cursor.
class NotificationController : public QWidget {
public:
    enum Status : int {
        Plain = 0,
        Success = 1,
        Failure = 2,
        Progress = 3,
        SignInNeeded = 4,
        FirstRun = 5,
        Permanent = 6,
    };

    // Height of a pop-up whose title is one line. Its width follows the
    // title, up to the screen's width less 5 points either side; a longer
    // title wraps, and each line past the first adds its height.
    static constexpr int kHeight = 56;

    // Shows a new pop-up, or updates the one shown (which keeps its size and
    // place), with `title` (unchanged when absent) opening `url`. A progress
    // above -1 sets the bar of a progress notice; 100 or more closes it.
    // Progress never takes the place of another notice before its time is
    // up: the last progress below 100 reported meanwhile shows once it has
    // gone. A complete progress while no progress shows changes nothing.
    // Answers the pop-up shown, null when there is none.
    static NotificationController* showFor(const QRect& anchor, const std::optional<QString>& title,
                                           const std::optional<QString>& url, int status, double progress);
    // As above, the anchor asked of `anchor`. Right after start-up the tray
    // may not have placed the status item yet (a null anchor while a tray
    // runs): a new pop-up then waits for it, up to a second, before it hangs
    // from the cursor. Updates meanwhile go to the waiting pop-up as usual.
    static NotificationController* showFor(const std::function<QRect()>& anchor, const std::optional<QString>& title,
                                           const std::optional<QString>& url, int status, double progress);
    // Makes, sizes, places and shows a new pop-up.
    static NotificationController* prepareControllerForView(const QRect& anchor, const std::optional<QString>& title);
    // Closes the pop-up, when there is one, and forgets a progress held
    // behind it.
    static void dismiss();
    // "Uploading item ..." with the bar at `progress` (0 to 1), unless the
    // upload is going so fast that showing it is not worth it. `startTime` is
    // the upload's start, in seconds since the reference date (os::Date).
    static void showProgressIfNeededForView(const QRect& anchor, float progress, double startTime);

    ~NotificationController() override;

    // The pop-up shown, or null.
    static NotificationController* shared();
    // Where links go; the desktop's browser unless replaced (tests).
    static void setUrlOpener(std::function<void(const QUrl&)> opener);

    // The title's action: opens the link, unless it is empty or no web page
    // (the status menu's check).
    void pressLink();

    // The status of the last notice shown in this pop-up.
    int status() const { return status_; }
    QString link() const { return link_; }
    void setLink(const QString& link) { link_ = link; }
    QString textToShow() const { return textToShow_; }
    void setTextToShow(const QString& text) { textToShow_ = text; }
    QString urlToShow() const { return urlToShow_; }
    void setUrlToShow(const QString& url) { urlToShow_ = url; }

    FlatButton* linkButton() const { return linkButton_; }
    NSKestrinProgressIndicator* progressIndicator() const { return progressIndicator_; }
    BackgroundArrowView* arrowView() const { return arrowView_; }

private:
    NotificationController();
    static NotificationController* create(const QRect& anchor, const std::optional<QString>& title);
    void placeAt(const QRect& anchor);
    void layOut(bool arrowDown);
    void showWhenPlaced(std::function<QRect()> anchor);

    int status_ = Plain;
    QString link_;
    QString textToShow_;
    QString urlToShow_;
    BackgroundArrowView* arrowView_;
    FlatButton* linkButton_;
    NSKestrinProgressIndicator* progressIndicator_;
    std::unique_ptr<os::Timer> placement_; // while waiting for the anchor
    std::optional<double> pendingDismissal_; // seconds, asked for while waiting
};
