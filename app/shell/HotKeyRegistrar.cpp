#include "app/shell/HotKeyRegistrar.h"

#include <cstring>
#include <optional>

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QObject>
#include <QString>
#include <QThread>

#include "app/shell/PTKeyCombo.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/HotKeyCenter.h"

namespace {

using Combo = os::desktop::HotKeyCombo;

// The Qt key for a key equivalent's character: Cocoa's function-key
// characters (private use, U+F700 on), the control characters of return,
// tab, escape and delete, and otherwise the character itself in upper case,
// as Qt numbers its keys.
int qtKeyForCharacter(char32_t character)
{
    struct Named {
        char32_t character;
        Qt::Key key;
    };
    static constexpr Named kNamed[] = {
        {0xF700, Qt::Key_Up},     {0xF701, Qt::Key_Down},     {0xF702, Qt::Key_Left},
        {0xF703, Qt::Key_Right},  {0xF727, Qt::Key_Insert},   {0xF728, Qt::Key_Delete},
        {0xF729, Qt::Key_Home},   {0xF72B, Qt::Key_End},      {0xF72C, Qt::Key_PageUp},
        {0xF72D, Qt::Key_PageDown}, {0x03, Qt::Key_Enter},    {0x0D, Qt::Key_Return},
        {0x09, Qt::Key_Tab},      {0x1B, Qt::Key_Escape},     {0x08, Qt::Key_Backspace},
        {0x7F, Qt::Key_Backspace}, {0x20, Qt::Key_Space},
    };
    for (const Named& named : kNamed)
        if (named.character == character)
            return named.key;
    if (character >= 0xF704 && character <= 0xF717) // F1 to F20
        return Qt::Key_F1 + static_cast<int>(character - 0xF704);
    return static_cast<int>(QChar::toUpper(character));
}

// The combination a record registers: its key code and the four modifiers
// of its Cocoa flags.
Combo comboOf(const os::Value& record)
{
    return Combo{PTKeyCombo(record).keyCode(),
                 static_cast<std::uint32_t>(record[PTKeyCombo::kModifierFlagsKey].integerValue() & Combo::kModifierFlags)};
}

} // namespace

const std::vector<HotKeyRegistrar::Row>& HotKeyRegistrar::rows()
{
    using R = HotKeyRegistrar;
    static const std::vector<Row> rows{
        {kSelectedAreaHotkeyPath, &Actions::doScreenshot, &R::shortcutSelectedAreaString_,
         &MenuItems::screenshotMenuItem, true},
        {kSelectedAreaOpenHotkeyPath, &Actions::onSelectedAreaOpenShortcut, &R::shortcutSelectedAreaOpenString_,
         nullptr, true},
        // Described, never grabbed: see the class comment.
        {kPhotoshopHotkeyPath, &Actions::onPhotoshopShortcut, &R::shortcutPhotoshopString_, nullptr, false},
        {kCreateTaskHotkeyPath, &Actions::onCreateTaskShortcut, &R::shortcutCreateTaskString_,
         &MenuItems::createTaskMenuItem, true},
        {kCreateScreenshotPath, &Actions::onCreateTaskWithScreenShortcut, nullptr, nullptr, true},
    };
    return rows;
}

HotKeyRegistrar::HotKeyRegistrar(os::UserDefaults& defaults, os::desktop::HotKeyCenter& center,
                                 MenuItems menuItems, Actions actions)
    : defaults_(defaults), center_(center), menuItems_(menuItems), actions_(std::move(actions)),
      mainThreadContext_(std::make_unique<QObject>())
{
}

HotKeyRegistrar::~HotKeyRegistrar()
{
    observers_.clear(); // before the context and the rows' state go
}

void HotKeyRegistrar::prepareShortcutRecorder()
{
    observers_.clear();
    for (const Row& row : rows()) {
        const std::string keyPath = row.keyPath;
        observers_.push_back(defaults_.observe(
            keyPath.substr(std::strlen(kValuesPrefix)), {.initial = true},
            [this, keyPath](const std::string&, const os::Value&, const os::Value&) {
                if (QThread::currentThread() == mainThreadContext_->thread()) {
                    observeValueForKeyPath(keyPath);
                    return;
                }
                // Dropped if the registrar has gone by then.
                QMetaObject::invokeMethod(
                    mainThreadContext_.get(), [this, keyPath] { observeValueForKeyPath(keyPath); },
                    Qt::QueuedConnection);
            }));
    }
}

void HotKeyRegistrar::observeValueForKeyPath(const std::string& keyPath)
{
    const Row* row = nullptr;
    for (const Row& candidate : rows())
        if (keyPath == candidate.keyPath)
            row = &candidate;
    if (row == nullptr)
        return;

    const std::optional<os::desktop::HotKeyCenter::HotKey> previous = center_.hotKeyWithIdentifier(keyPath);
    center_.unregisterHotKey(keyPath);
    registerRow(*row);
    // Another row that asked for the combination this one held was refused
    // while this one had it (the user swapping two keys): now it can have it.
    if (!previous)
        return;
    if (const auto now = center_.hotKeyWithIdentifier(keyPath); now && now->combo == previous->combo)
        return;
    for (const Row& other : rows()) {
        if (&other == row || !other.grabbed || center_.hotKeyWithIdentifier(other.keyPath))
            continue;
        if (const os::Value value = record(other); !value.isNull() && comboOf(value) == previous->combo)
            registerRow(other);
    }
}

os::Value HotKeyRegistrar::record(const Row& row) const
{
    return defaults_.objectForKey(std::string(row.keyPath).substr(std::strlen(kValuesPrefix)));
}

void HotKeyRegistrar::registerRow(const Row& row)
{
    const std::string keyPath = row.keyPath;
    const os::Value value = record(row);
    if (value.isNull()) {
        if (row.description != nullptr)
            this->*row.description = kNoHotkeyText;
        return;
    }

    const PTKeyCombo combo(value);
    // A record without a key, or a bare key that is no hot key, is kept and
    // described but not grabbed: a plain letter would stop every program
    // from receiving it.
    if (row.grabbed && combo.isValidHotKeyCombo()) {
        center_.registerHotKey(keyPath, comboOf(value), [action = actions_.*(row.action)] {
            if (action)
                action();
        });
    }
    if (row.description != nullptr)
        this->*row.description = combo.keyDescription();
    if (row.menuItem != nullptr) {
        if (QAction* item = menuItems_.*(row.menuItem); item != nullptr)
            setKeyEquivalent(*item, value[PTKeyCombo::kCharactersIgnoringModifiersKey].stringValue(),
                             value[PTKeyCombo::kModifierFlagsKey].intValue());
    }
}

void HotKeyRegistrar::setKeyEquivalent(QAction& item, const std::string& characters, std::int64_t modifierMask)
{
    const QList<uint> codePoints = QString::fromStdString(characters).toUcs4();
    if (codePoints.isEmpty()) {
        item.setShortcut(QKeySequence());
        return;
    }
    Qt::KeyboardModifiers modifiers;
    if ((modifierMask & Combo::kShiftFlag) != 0)
        modifiers |= Qt::ShiftModifier;
    if ((modifierMask & Combo::kControlFlag) != 0)
        modifiers |= Qt::ControlModifier;
    if ((modifierMask & Combo::kOptionFlag) != 0)
        modifiers |= Qt::AltModifier;
    if ((modifierMask & Combo::kCommandFlag) != 0)
        modifiers |= Qt::MetaModifier;
    item.setShortcutContext(Qt::WidgetShortcut);
    item.setShortcut(QKeySequence(QKeyCombination(
        modifiers, static_cast<Qt::Key>(qtKeyForCharacter(static_cast<char32_t>(codePoints.front()))))));
}
