// The local key monitor and the open panel: one window's key presses, each
// seen once, consumed or passed; the window-modal open panel answers once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "os/desktop/LocalKeyMonitor.h"
#include "os/desktop/OpenPanel.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// Presses each key as the window system hands it to the window.
void type(QWindow* window, const char* keys)
{
    // Maps each lowercase letter to Qt's letter keys by its offset from 'a', so "axb" clicks
    // Key_A, Key_X, Key_B. QTest sends each click to the window handle, as the window system
    // would, not to a widget. A character outside a to z gives an unrelated key code.
    for (const char* key = keys; *key != '\0'; ++key)
        QTest::keyClick(window, static_cast<Qt::Key>(Qt::Key_A + (*key - 'a')), Qt::NoModifier);
}

// A window with a text field that records what reaches it.
struct TypingWindow {
    // The layout belongs to the window, and adding the field reparents it there. setFocus after
    // show makes the line edit the target of every key press sent to the window.
    TypingWindow()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        window.show();
        field->setFocus();
    }
    QWidget window;
    QLineEdit* field = new QLineEdit;
};

TEST(LocalKeyMonitor, SeesOnlyItsWindowsPressesOnceAndConsumesWhatItAnswers)
{
    TypingWindow watched;
    TypingWindow other;
    std::vector<int> seen;
    // The callback's return value decides consumption. True for X keeps that press from the field,
    // and false lets A and B through, which is why the field ends up reading "ab".
    auto monitor = std::make_unique<os::desktop::LocalKeyMonitor>(watched.window, [&](const QKeyEvent& event) {
        seen.push_back(event.key());
        return event.key() == Qt::Key_X; // X is the monitor's
    });

    type(watched.window.windowHandle(), "axb");
    EXPECT_EQ(seen, (std::vector<int>{Qt::Key_A, Qt::Key_X, Qt::Key_B}));
    EXPECT_EQ(watched.field->text(), "ab") << "the consumed press never reached the field";

    // The second window has no monitor, so its presses add nothing to seen and both letters reach
    // its own field.
    type(other.window.windowHandle(), "xy");
    EXPECT_EQ(seen.size(), 3u) << "another window's presses pass by";
    EXPECT_EQ(other.field->text(), "xy");

    // Destroying the monitor must end the filtering. After reset, X reaches the watched field and
    // is appended to "ab".
    monitor.reset();
    type(watched.window.windowHandle(), "x");
    EXPECT_EQ(watched.field->text(), "abx");
}

// The monitors log every press; what the user types is never among it.
TEST(LocalKeyMonitor, DescribesKeysButNeverWhatTheyType)
{
    // Each case pairs a key event with the log text describe must give. Any key with typed text
    // collapses to "a text key", whatever its modifiers. Other keys show a name, the hex key code
    // and the hex modifier mask.
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* text;
        const char* described;
    };
    const Case cases[] = {
        {Qt::Key_S, Qt::NoModifier, "s", "a text key"},
        {Qt::Key_S, Qt::ShiftModifier, "S", "a text key"},
        {Qt::Key_Space, Qt::NoModifier, " ", "a text key"},
        {Qt::Key_unknown, Qt::AltModifier, "\xc3\xa9", "a text key"},
        {Qt::Key_Escape, Qt::NoModifier, "\x1b", "Esc (code 0x1000000, modifiers 0x0)"},
        {Qt::Key_Return, Qt::NoModifier, "\r", "Return (code 0x1000004, modifiers 0x0)"},
        {Qt::Key_Z, Qt::ControlModifier, "\x1a", "Z (code 0x5a, modifiers 0x4000000)"},
        {Qt::Key_Left, Qt::NoModifier, "", "Left (code 0x1000012, modifiers 0x0)"},
    };
    for (const Case& c : cases) {
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString::fromUtf8(c.text));
        EXPECT_EQ(os::desktop::LocalKeyMonitor::describe(event).toStdString(), c.described) << c.described;
    }
}

TEST(OpenPanel, IsModalForItsWindowAndAnswersTheChosenFile)
{
    QWidget window;
    window.show();
    std::vector<std::optional<std::string>> answers;
    os::desktop::OpenPanel::shared().beginSheetModalForWindow(
        &window, {{"png", "gif"}}, [&](const std::optional<std::string>& path) { answers.push_back(path); });
    QFileDialog* dialog = nullptr;
    // beginSheetModalForWindow returns nothing and the dialog appears later, so the test polls the
    // top-level widgets until a visible QFileDialog is found.
    ASSERT_TRUE(spinUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QFileDialog*>(widget); found != nullptr && found->isVisible())
                dialog = found;
        return dialog != nullptr;
    }));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->parentWidget(), &window);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(answers.empty()) << "the caller goes on while the panel is open";
    // Rejecting stands for the user cancelling. The callback must then run exactly once, with
    // nullopt.
    dialog->reject();
    ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt}));
}

} // namespace
