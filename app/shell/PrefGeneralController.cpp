/*
 * Builds the General preferences pane: six shortcut recorders in a two-column grid, each with a
 * label and most with a hint, two separators, a start-at-login box, a help line and a sign-out
 * button. The constructor runs build and then viewDidLoad, which ties each recorder to its own
 * user-defaults key in the Preferences store. viewWillAppear shows or hides the rows that need a
 * signed-in user and sets the window title. saveShortcutDefaults writes a default hot-key record
 * under each of those keys that has none yet.
 */
#include "app/shell/PrefGeneralController.h"

#include <array>
#include <cstdint>

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "app/preferences/Preferences.h"
#include "app/shell/PTKeyCombo.h"
#include "app/shell/SRRecorderControl.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/base/UserDefaults.h"

namespace {

QString localized(const char* key)
{
    return QString::fromStdString(os::Bundle::main().localizedString(key));
}

// A hint both wraps and uses an 11-pixel font, while field labels keep one line at the default
// size.
QLabel* label(const char* text, QWidget* parent, bool hint = false)
{
    auto* made = new QLabel(localized(text), parent);
    made->setWordWrap(hint);
    if (hint) {
        QFont font = made->font();
        font.setPixelSize(11);
        made->setFont(font);
    }
    return made;
}

QFrame* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// One default hot-key record: the defaults key it is stored under and the four entries the record
// holds.
struct DefaultHotKey {
    const char* key;
    int keyCode;
    std::int64_t modifierFlags;
    const char* characters;
    const char* charactersIgnoringModifiers;
};

// Key codes 1, 2 and 14 are the keys S, D and E. The "characters" are the
// recorder's texts character for character: a backslash, "U00ce", not "Î".
constexpr std::array<DefaultHotKey, 6> kDefaultHotKeys{{
    {PrefGeneralController::kCreateTaskHotkeyKey, 2, 0xA0000, R"(\U00ce)", "D"},       // option + shift
    {PrefGeneralController::kPhotoshopHotkeyKey, 1, 0x40000, "", "s"},                 // control
    {PrefGeneralController::kSelectedAreaHotkeyKey, 1, 0xA0000, R"(\U00cd)", "S"},     // option + shift
    {PrefGeneralController::kSelectedAreaOpenHotkeyKey, 1, 0x60000, "", "S"},          // control + shift
    {PrefGeneralController::kCreateScreenshotKey, 2, 0x60000, "", "D"},                // control + shift
    {PrefGeneralController::kSketchKey, 14, 0x180128, "\u00b4", "e"}, // command + option, device bits 0x128
}};

} // namespace

PrefGeneralController::PrefGeneralController(os::desktop::HotKeyCenter* center, std::function<void()> logout,
                                             QWidget* parent)
    : QWidget(parent), center_(center), logout_(std::move(logout))
{
    // viewDidLoad uses the recorders and the check box that build creates, so build has to run
    // first.
    build();
    viewDidLoad();
}

PrefGeneralController::~PrefGeneralController() = default;

void PrefGeneralController::build()
{
    auto* grid = new QGridLayout(this);
    int row = 0;
    // Puts the label in column 0 and the recorder in column 1, then the hint on its own row below
    // the recorder; `row` is captured by reference, so the rows stack. With no hint text, `hint`
    // is left untouched.
    const auto addRecorder = [&](QLabel*& field, const char* fieldText, SRRecorderControl*& recorder, QLabel*& hint,
                                 const char* hintText) {
        field = label(fieldText, this);
        recorder = new SRRecorderControl(this);
        recorder->setHotKeyCenter(center_);
        grid->addWidget(field, row, 0);
        grid->addWidget(recorder, row++, 1);
        if (hintText != nullptr) {
            hint = label(hintText, this, true);
            grid->addWidget(hint, row++, 1);
        }
    };
    addRecorder(screenshotTextField, "Capture an area:", selectedArea, selectedAreaLabel,
                "Select an area of the screen, annotate it and upload it.");
    addRecorder(screenshotProjectTextField, "Capture an area into a project:", selectedAreaOpen, selectedAreaOpenLabel,
                "The same, choosing the project and the assignee before the upload.");
    hl3 = separator(this);
    // Separators span both columns.
    grid->addWidget(hl3, row++, 0, 1, 2);
    addRecorder(taskTextField, "Create a task:", createTask, createTaskLabel, "Opens the task panel.");
    addRecorder(taskScreenTextField, "Create a task with a screenshot:", createScreenshot, createTaskScreenshotLabel,
                "Opens the task panel with a screenshot of an area attached.");
    hl4 = separator(this);
    grid->addWidget(hl4, row++, 0, 1, 2);
    addRecorder(photoshopTextField, "Export from Photoshop:", photoshop, photoshopLabel,
                "Photoshop cannot be scripted on this system.");
    // Sketch has no hint, so a local takes the unused out-parameter and stays null.
    QLabel* none = nullptr;
    addRecorder(sketchTextField, "Upload from Sketch:", sketch, none, nullptr);

    startupCheck = new QCheckBox(localized("Start at login"), this);
    grid->addWidget(startupCheck, row++, 0, 1, 2);
    // clicked is emitted only for the user's own toggles, not for setChecked, so the state loaded
    // in viewDidLoad is not written back.
    connect(startupCheck, &QCheckBox::clicked, this, [this] { changeStartup(); });
    faqLabel = label("Click a shortcut to record a new one; Escape cancels.", this, true);
    grid->addWidget(faqLabel, row++, 0, 1, 2);
    signOutButton = new QPushButton(localized("Sign Out"), this);
    // Sits only in column 1, aligned right.
    grid->addWidget(signOutButton, row++, 1, Qt::AlignRight);
    connect(signOutButton, &QPushButton::clicked, this, [this] { signOut(); });
}

void PrefGeneralController::viewDidLoad()
{
    startupCheck->setChecked(Preferences::runAtStartup());
    os::UserDefaults& defaults = Preferences::store();
    // The same keys that saveShortcutDefaults fills in.
    selectedArea->bind(defaults, kSelectedAreaHotkeyKey);
    selectedAreaOpen->bind(defaults, kSelectedAreaOpenHotkeyKey);
    createTask->bind(defaults, kCreateTaskHotkeyKey);
    photoshop->bind(defaults, kPhotoshopHotkeyKey);
    createScreenshot->bind(defaults, kCreateScreenshotKey);
    sketch->bind(defaults, kSketchKey);
}

void PrefGeneralController::viewWillAppear()
{
    // Being signed in means having a token. Only the project and task rows depend on it; the area,
    // Photoshop and Sketch recorders always show.
    const bool signedIn = Preferences::token().has_value();
    for (QWidget* widget : std::initializer_list<QWidget*>{selectedAreaOpen, createTask, createScreenshot, taskTextField,
                                                           taskScreenTextField, screenshotProjectTextField, hl3, hl4})
        widget->setVisible(signedIn);
    // Their hints go with them.
    for (QWidget* hint : std::initializer_list<QWidget*>{selectedAreaOpenLabel, createTaskLabel, createTaskScreenshotLabel})
        hint->setVisible(signedIn);
    signOutButton->setVisible(signedIn);
    // Signed in, the title is the localized kSignedInTitle with the user's name filled in, or an
    // empty name when there is none.
    if (QWidget* top = window(); top != nullptr)
        top->setWindowTitle(signedIn ? QString::fromStdString(os::format(os::Bundle::main().localizedString(kSignedInTitle),
                                                                         Preferences::name().value_or("")))
                                     : localized(kTitle));
}

void PrefGeneralController::signOut()
{
    // The window is closed before the logout callback runs; an empty callback is skipped.
    if (QWidget* top = window(); top != nullptr)
        top->close();
    if (logout_)
        logout_();
}

void PrefGeneralController::changeStartup()
{
    // Reads the box's state after the click has changed it.
    Preferences::setRunAtStartup(startupCheck->isChecked());
}

bool PrefGeneralController::isRecording() const
{
    // True while any one of the six recorders is taking a new shortcut.
    for (const SRRecorderControl* recorder : {selectedArea, selectedAreaOpen, photoshop, createTask, createScreenshot, sketch})
        if (recorder->isRecording())
            return true;
    return false;
}

void PrefGeneralController::saveShortcutDefaults()
{
    // Uses the application's own defaults store.
    saveShortcutDefaults(Preferences::store());
}

void PrefGeneralController::saveShortcutDefaults(os::UserDefaults& defaults)
{
    for (const DefaultHotKey& hotKey : kDefaultHotKeys) {
        // Only keys with no record yet are written, so a shortcut the user has recorded or cleared
        // into some other value is kept. If only the Sketch key has a record, the other five are
        // written.
        if (!defaults.objectForKey(hotKey.key).isNull())
            continue;
        defaults.setObject(hotKey.key, os::Value::dictionary({
                                           {PTKeyCombo::kKeyCodeKey, hotKey.keyCode},
                                           {PTKeyCombo::kModifierFlagsKey, hotKey.modifierFlags},
                                           {PTKeyCombo::kCharactersKey, hotKey.characters},
                                           {PTKeyCombo::kCharactersIgnoringModifiersKey,
                                            hotKey.charactersIgnoringModifiers},
                                       }));
    }
    // Synchronized once after the loop, even when nothing was written.
    defaults.synchronize();
}
