#pragma once

#include <functional>

#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class SRRecorderControl;

namespace os {
class UserDefaults;
}
namespace os::desktop {
class HotKeyCenter;
}

// The general pane of the preferences window: the hot-key recorders, each
// bound to the user-defaults key that the hot-key registrar follows, start at
// login, and signing out. Also stores the default hot keys at start-up.
class PrefGeneralController final : public QWidget {
public:
    // The user-defaults keys of the hot-key records.
    static constexpr const char* kCreateTaskHotkeyKey = "createTaskHotkey";
    static constexpr const char* kPhotoshopHotkeyKey = "photoshopHotkey";
    static constexpr const char* kSelectedAreaHotkeyKey = "selectedAreaHotkey";
    static constexpr const char* kSelectedAreaOpenHotkeyKey = "selectedAreaOpenHotkey";
    static constexpr const char* kCreateScreenshotKey = "createScreenshot";
    static constexpr const char* kSketchKey = "sketch";

    static constexpr const char* kTitle = "App Settings";
    static constexpr const char* kSignedInTitle = "App Settings (%@)";

    // `logout` signs the user out (the delegate's logout); `center` is
    // suspended while a recorder records (may be null).
    PrefGeneralController(os::desktop::HotKeyCenter* center, std::function<void()> logout,
                          QWidget* parent = nullptr);
    ~PrefGeneralController() override;

    // The start-at-login box from the preferences, and each recorder bound
    // to its key. Running it again changes nothing.
    void viewDidLoad();
    // Signed in, the recorders for the capture with a project, for tasks and
    // for tasks with a screenshot, their fields and the two separators show,
    // and the window's title holds the user's name; signed out they hide.
    // The sign-out button shows only while signed in.
    void viewWillAppear();
    void signOut();
    void changeStartup();
    // Whether one of the recorders is recording.
    bool isRecording() const;

    // Stores the default hot-key record of each of the six keys that holds
    // no value (a key the user recorded or cleared keeps its value), then
    // synchronizes. Works on Preferences::store(), or on `defaults`.
    static void saveShortcutDefaults();
    static void saveShortcutDefaults(os::UserDefaults& defaults);

    QCheckBox* startupCheck = nullptr;
    QPushButton* signOutButton = nullptr;
    SRRecorderControl* selectedArea = nullptr;
    SRRecorderControl* selectedAreaOpen = nullptr;
    SRRecorderControl* photoshop = nullptr;
    SRRecorderControl* createTask = nullptr;
    SRRecorderControl* createScreenshot = nullptr;
    SRRecorderControl* sketch = nullptr;
    QLabel* selectedAreaLabel = nullptr;
    QLabel* selectedAreaOpenLabel = nullptr;
    QLabel* photoshopLabel = nullptr;
    QLabel* createTaskLabel = nullptr;
    QLabel* createTaskScreenshotLabel = nullptr;
    QLabel* faqLabel = nullptr;
    QLabel* screenshotTextField = nullptr;
    QLabel* screenshotProjectTextField = nullptr;
    QLabel* photoshopTextField = nullptr;
    QLabel* sketchTextField = nullptr;
    QLabel* taskTextField = nullptr;
    QLabel* taskScreenTextField = nullptr;
    QFrame* hl3 = nullptr;
    QFrame* hl4 = nullptr;

private:
    void build();

    os::desktop::HotKeyCenter* center_;
    std::function<void()> logout_;
};
