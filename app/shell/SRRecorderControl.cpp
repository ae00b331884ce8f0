/*
 * Implements the hot-key recorder widget: a record button that shows the bound user-defaults
 * record or a prompt, and a clear button beside it. A click, or Space or Return while focused,
 * starts recording and suspends the hot-key centre. event() then turns the next qualifying key
 * press into a dictionary record, resumes the centre, and writes and synchronizes the record to
 * the bound key. Escape, loss of focus and a second click cancel. Every display update goes
 * through refresh(), which the defaults observer also schedules whenever the key changes.
 */
#include "app/shell/SRRecorderControl.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>

#include "app/shell/PTKeyCombo.h"
#include "os/base/Bundle.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/HotKeyCenter.h"
#include "os/desktop/KeyEventCodes.h"

namespace {

using Combo = os::desktop::HotKeyCombo;

QString localized(const char* key)
{
    return QString::fromStdString(os::Bundle::main().localizedString(key));
}

// Modifier and lock keys; a press of one alone makes no record, so recording goes on while the
// user holds Shift before the letter.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Alt: case Qt::Key_Meta: case Qt::Key_Super_L:
    case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R: case Qt::Key_AltGr: case Qt::Key_CapsLock:
    case Qt::Key_NumLock: case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

// Cocoa's characters for the function keys (NSF1FunctionKey on), which the
// status menu shows as F1 to F20.
constexpr char16_t kF1FunctionKeyCharacter = 0xF704;

// The key's text as the record keeps it: what the key typed, unless that is
// a control character (Control held); then the key's own character, in upper
// case with Shift. Function keys give Cocoa's function-key characters.
std::string charactersOf(const QKeyEvent& event)
{
    const QString text = event.text();
    // Printable text wins, so a plain or Shift-modified letter is stored as typed.
    if (!text.isEmpty() && text.front().isPrint())
        return text.toStdString();
    const int key = event.key();
    // Example: F3 lies two past F1, so it gives the function-key character two past
    // kF1FunctionKeyCharacter.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20)
        return QString(QChar(static_cast<char16_t>(kF1FunctionKeyCharacter + (key - Qt::Key_F1)))).toStdString();
    // Example: Control+A types a control character, so the key code of A gives "a", or "A" with
    // Shift held; keys outside printable ASCII give an empty string.
    if (key > 0x20 && key < 0x7f) {
        const QString character{QChar(key)};
        return ((event.modifiers() & Qt::ShiftModifier) != 0 ? character.toUpper() : character.toLower()).toStdString();
    }
    return {};
}

} // namespace

SRRecorderControl::SRRecorderControl(QWidget* parent) : QWidget(parent)
{
    // Strong focus lets the widget itself receive the presses it records; the buttons take no
    // focus, so they never draw those presses away from it.
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    recordButton_ = new QPushButton(this);
    recordButton_->setFocusPolicy(Qt::NoFocus);
    recordButton_->setMinimumWidth(150);
    clearButton_ = new QToolButton(this);
    clearButton_->setFocusPolicy(Qt::NoFocus);
    clearButton_->setText(QStringLiteral("×"));
    clearButton_->setToolTip(localized(kClearToolTip));
    layout->addWidget(recordButton_, 1);
    layout->addWidget(clearButton_);
    connect(recordButton_, &QPushButton::clicked, this, [this] {
        if (recording_)
            cancelRecording();
        else
            beginRecording();
    });
    connect(clearButton_, &QToolButton::clicked, this, [this] { clear(); });
    // Until bind() supplies a key, objectValue() is null and the prompt shows.
    refresh();
}

SRRecorderControl::~SRRecorderControl()
{
    observer_ = {};
    // A control destroyed mid-recording still resumes the centre, so the hot keys do not stay
    // suspended.
    endRecording();
}

void SRRecorderControl::bind(os::UserDefaults& defaults, std::string key)
{
    defaults_ = &defaults;
    key_ = std::move(key);
    // A change made on another thread is shown on this one.
    observer_ = defaults.observe(key_, {}, [this](const std::string&, const os::Value&, const os::Value&) {
        // AutoConnection queues the refresh onto this widget's thread when the callback comes from
        // another thread, and calls it directly otherwise.
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::AutoConnection);
    });
    refresh();
}

os::Value SRRecorderControl::objectValue() const
{
    return defaults_ != nullptr ? defaults_->objectForKey(key_) : os::Value();
}

QString SRRecorderControl::displayedText() const
{
    return recordButton_->text();
}

void SRRecorderControl::beginRecording()
{
    // A second begin while recording returns at once, so each recording suspends the centre at
    // most once and is matched by one resume.
    if (recording_)
        return;
    recording_ = true;
    if (center_ != nullptr)
        center_->suspend();
    // Focus is taken so the next key press reaches event(); losing focus later cancels through
    // focusOutEvent().
    setFocus(Qt::OtherFocusReason);
    refresh();
}

void SRRecorderControl::cancelRecording()
{
    endRecording();
    refresh();
}

void SRRecorderControl::endRecording()
{
    // Only the first call after a begin resumes the centre; later calls return at once.
    if (!recording_)
        return;
    recording_ = false;
    if (center_ != nullptr)
        center_->resume();
}

void SRRecorderControl::clear()
{
    // Recording ends first so that the refresh inside write() shows the stored record rather than
    // the recording prompt.
    endRecording();
    write(os::Value::dictionary({}));
}

void SRRecorderControl::write(const os::Value& record)
{
    if (defaults_ != nullptr) {
        defaults_->setObject(key_, record);
        defaults_->synchronize();
    }
    refresh();
}

void SRRecorderControl::refresh()
{
    // While recording the prompt shows and the clear button keeps whatever enabled state it had.
    if (recording_) {
        recordButton_->setText(localized(kRecordingText));
        return;
    }
    const PTKeyCombo combo(objectValue());
    // A negative key code is taken as no record: the placeholder shows and the clear button is
    // disabled.
    recordButton_->setText(combo.keyCode() < 0 ? localized(kPlaceholderText)
                                               : QString::fromStdString(combo.keyDescription()));
    clearButton_->setEnabled(combo.keyCode() >= 0);
}

std::optional<os::Value> SRRecorderControl::recordForKeyEvent(const QKeyEvent& event)
{
    // A bare modifier gives nothing, so event() keeps recording until a real key arrives.
    if (isModifierKey(event.key()))
        return std::nullopt;
    const std::optional<int> keyCode = os::desktop::macKeyCodeForKeyEvent(event);
    if (!keyCode)
        return std::nullopt;
    // Qt modifiers are mapped to the Cocoa flag bits the stored record uses; Qt's Meta becomes the
    // Command flag.
    std::int64_t flags = 0;
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    if ((modifiers & Qt::ShiftModifier) != 0)
        flags |= Combo::kShiftFlag;
    if ((modifiers & Qt::ControlModifier) != 0)
        flags |= Combo::kControlFlag;
    if ((modifiers & Qt::AltModifier) != 0)
        flags |= Combo::kOptionFlag;
    if ((modifiers & Qt::MetaModifier) != 0)
        flags |= Combo::kCommandFlag;
    // The validity check works on Carbon modifiers converted from these flags; a combination it
    // rejects, such as a bare letter, leaves recording running.
    if (!PTKeyCombo(*keyCode, PTKeyCombo::carbonModifiersFromCocoa(flags)).isValidHotKeyCombo())
        return std::nullopt;
    const std::string characters = charactersOf(event);
    // Both character fields get the same text from charactersOf().
    return os::Value::dictionary({
        {PTKeyCombo::kKeyCodeKey, *keyCode},
        {PTKeyCombo::kModifierFlagsKey, flags},
        {PTKeyCombo::kCharactersKey, characters},
        {PTKeyCombo::kCharactersIgnoringModifiersKey, characters},
    });
}

bool SRRecorderControl::event(QEvent* event)
{
    // When not recording, only an unmodified Space or Return is taken over; every other event
    // falls through to QWidget.
    if (!recording_ && event->type() == QEvent::KeyPress) {
        // Focused, it starts recording from the keyboard as a button would.
        const auto& press = static_cast<const QKeyEvent&>(*event);
        if (press.modifiers() == Qt::NoModifier && (press.key() == Qt::Key_Space || press.key() == Qt::Key_Return)) {
            beginRecording();
            return true;
        }
    }
    // While recording, events other than key presses and shortcut overrides still go to the base
    // class.
    if (!recording_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
        return QWidget::event(event);
    // While recording every key is ours: no shortcut, no focus change by Tab.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key to this widget as a key press instead of
        // firing a shortcut.
        event->accept();
        return true;
    }
    const auto& press = static_cast<const QKeyEvent&>(*event);
    // The keypad flag is masked out, so Escape carrying only that flag still cancels; Escape with
    // a real modifier is tried as a record instead.
    if (press.key() == Qt::Key_Escape && (press.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        cancelRecording();
        return true;
    }
    if (const std::optional<os::Value> record = recordForKeyEvent(press)) {
        // The centre grabs again before the registrar registers the new key.
        endRecording();
        write(*record);
    }
    // Refused presses are still consumed, so Tab and other keys do nothing while recording.
    return true;
}

void SRRecorderControl::focusOutEvent(QFocusEvent* event)
{
    // Clicking elsewhere or switching windows ends recording without a record and resumes the
    // centre.
    cancelRecording();
    QWidget::focusOutEvent(event);
}
