#pragma once

#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "os/base/ObserverToken.h"
#include "os/base/Value.h"

class QKeyEvent;
class QPushButton;
class QToolButton;

namespace os {
class UserDefaults;
}
namespace os::desktop {
class HotKeyCenter;
}

// The hot-key recorder: shows the hot-key record of one user-defaults key
// and records a new one. A click starts recording; the next key pressed with
// at least one of Shift, Control, Alt and Super (or F1 to F20 alone) becomes
// the record, written to the key at once, so the hot-key registrar grabs it.
// Focused, Space or Return starts recording too.
// Escape alone cancels; any other bare key is refused and recording goes on.
// The clear button writes an empty record, {}, which registers no hot key and
// which the default hot keys never overwrite.
//
// While it records, the hot-key centre lets its keys through: else pressing
// one of our own hot keys would run it instead of reaching the recorder.
// Main thread only.
class SRRecorderControl final : public QWidget {
public:
    static constexpr const char* kPlaceholderText = "Click to record shortcut";
    static constexpr const char* kRecordingText = "Type shortcut";
    static constexpr const char* kClearToolTip = "Clear shortcut";

    explicit SRRecorderControl(QWidget* parent = nullptr);
    ~SRRecorderControl() override;

    // Shows and writes the record of `key` in `defaults` (which must outlive
    // the control); binding again replaces the binding.
    void bind(os::UserDefaults& defaults, std::string key);
    // The centre to suspend while recording; may be null.
    void setHotKeyCenter(os::desktop::HotKeyCenter* center) { center_ = center; }

    // The bound record; null when unbound or the key holds none.
    os::Value objectValue() const;
    // What the control shows.
    QString displayedText() const;
    bool isRecording() const { return recording_; }

    void beginRecording();
    // Ends recording without a new record.
    void cancelRecording();
    void clear();

    // The record a key press makes: its macOS key code (the key's level-0
    // symbol through the US table), the Cocoa flags of Shift, Control, Alt and
    // Super, and both character fields from the key's text. Nullopt for a
    // press that makes no record: a modifier alone, a key with no macOS code,
    // or a bare key other than F1 to F20.
    static std::optional<os::Value> recordForKeyEvent(const QKeyEvent& event);

protected:
    bool event(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void endRecording();
    void refresh();
    void write(const os::Value& record);

    os::UserDefaults* defaults_ = nullptr;
    std::string key_;
    os::desktop::HotKeyCenter* center_ = nullptr;
    bool recording_ = false;
    QPushButton* recordButton_ = nullptr;
    QToolButton* clearButton_ = nullptr;
    os::ObserverToken observer_;
};
