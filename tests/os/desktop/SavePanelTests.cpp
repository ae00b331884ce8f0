// The save panel over QFileDialog: the chosen path always carries an allowed
// type, dated names with dots included.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <QApplication>
#include <QFileDialog>

#include "os/desktop/SavePanel.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::desktop::SavePanel;

// Returns the first visible QFileDialog among the top-level widgets, or nullptr. The test depends
// on beginSheet having shown the dialog before it returns.
QFileDialog* openDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog != nullptr && dialog->isVisible())
            return dialog;
    return nullptr;
}

TEST(SavePanel, PathsGetTheFirstAllowedTypeUnlessTheyEndInOne)
{
    // A suffix is kept only when it matches an allowed type, ignoring case. Any other dotted part,
    // such as ".jpg", the "10.00.00" of a time, or a dot in a folder name like "v1.2", gets ".png"
    // added after it.
    const std::vector<std::string> png{"png"};
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/tmp/shot", "/tmp/shot.png"},
        {"/tmp/shot.png", "/tmp/shot.png"},
        {"/tmp/shot.PNG", "/tmp/shot.PNG"},
        {"/tmp/Screenshot 2026-01-31 at 10.00.00", "/tmp/Screenshot 2026-01-31 at 10.00.00.png"},
        {"/tmp/shot.jpg", "/tmp/shot.jpg.png"},
        {"/tmp/v1.2/shot", "/tmp/v1.2/shot.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SavePanel::pathWithAllowedType(c.path, png), c.expected) << c.path;
    // With a second allowed type, a path already ending in it is left alone.
    EXPECT_EQ(SavePanel::pathWithAllowedType("/tmp/shot.jpg", {"png", "jpg"}), "/tmp/shot.jpg");
    // An empty type list leaves every path unchanged.
    EXPECT_EQ(SavePanel::pathWithAllowedType("/tmp/shot", {}), "/tmp/shot");
}

TEST(SavePanel, TheDialogSavesADatedNameAsPng)
{
    const auto folder = kestrin::testing::makeTemporaryDirectory();
    // The outer optional stays empty until the completion runs. An empty inner value means the
    // panel was cancelled.
    std::optional<std::optional<std::string>> answer;
    SavePanel::shared().beginSheet({{"png"}, "Screenshot 2026-01-31 at 10.00.00"},
                                   [&](const std::optional<std::string>& path) { answer = path; });
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // The suggested name is already shown with ".png" added.
    EXPECT_EQ(dialog->selectedFiles().value(0).section(QLatin1Char('/'), -1).toStdString(),
              "Screenshot 2026-01-31 at 10.00.00.png");
    dialog->setDirectory(QString::fromStdString(folder.string()));
    // Even when the user types the name without a type, the accepted path still ends in ".png".
    dialog->selectFile("Screenshot 2026-01-31 at 10.00.00");
    // accept is called directly, so the completion has already run by the next line.
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection); // the Save button's slot
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (folder / "Screenshot 2026-01-31 at 10.00.00.png").string());

    answer.reset();
    SavePanel::shared().beginSheet({{"png"}, "any"}, [&](const std::optional<std::string>& path) { answer = path; });
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // Rejecting the dialog reports an empty path, not no answer at all.
    dialog->reject();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
}

} // namespace
