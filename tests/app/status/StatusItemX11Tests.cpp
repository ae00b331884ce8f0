#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QWidget>

#include <filesystem>
#include <optional>

#include "app/shell/AppDelegate.h"
#include "app/status/StatusItem.h"
#include "os/base/Files.h"
#include "os/desktop/StatusBarItem.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::spinUntil;

// On a desktop with an XEmbed tray (the session's trayer) the icon is
// embedded, tells where it is, opens the menu on a left click and takes drops.
TEST(StatusItemX11, TheTrayIconShowsOpensTheMenuAndTakesDrops)
{
    AppDelegate delegate({}, AppComponents{}, DeploymentConfiguration{});
    StatusItem statusItem(delegate, os::desktop::makeSystemTrayStatusBarItem(), {});
    statusItem.prepareStatusItem();

    ASSERT_TRUE(spinUntil([&] { return !statusItem.anchorGeometry().isNull(); }));
    const QRect icon = statusItem.anchorGeometry();
    EXPECT_GE(icon.width(), 16);

    bool takesDrops = false;
    ASSERT_TRUE(spinUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            takesDrops = takesDrops || (widget->inherits("QSystemTrayIconSys") && widget->acceptDrops());
        return takesDrops;
    }));

    // The tray places the icon once it has embedded it: wait for it to settle.
    spinUntil([] { return false; }, 500);
    const QRect settled = statusItem.anchorGeometry();
    const QPoint centre = settled.center();
    QProcess::execute("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
    ASSERT_TRUE(spinUntil([&] { return statusItem.statusMenu().isVisible(); }));
    EXPECT_GE(statusItem.statusMenu().geometry().top(), settled.bottom()) << "the menu opens below a top tray";
    statusItem.statusMenu().hide();
}

// Start-up goes on once the icon is in the tray and painted: when the call
// comes, the icon is exposed and knows its place.
TEST(StatusItemX11, WhenTheIconShowsComesOnceTheTrayHasEmbeddedIt)
{
    AppDelegate delegate({}, AppComponents{}, DeploymentConfiguration{});
    StatusItem statusItem(delegate, os::desktop::makeSystemTrayStatusBarItem(), {});
    statusItem.prepareStatusItem();
    int calls = 0;
    std::optional<QRect> placeAtTheCall;
    statusItem.whenIconShows([&] {
        ++calls;
        placeAtTheCall = statusItem.anchorGeometry();
    });
    EXPECT_EQ(calls, 0) << "from the event loop, not from inside the call";

    ASSERT_TRUE(spinUntil([&] { return calls > 0; }));
    EXPECT_FALSE(placeAtTheCall->isNull());
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(calls, 1);
}

// A file dragged by another program onto the icon, through the X server's
// drag and drop: what a file manager's drag offers is taken as a copy; a
// drag that may only move the file, and a file that is no picture, are not.
TEST(StatusItemX11, AFileDraggedOntoTheIconReachesTheUploadRoad)
{
    const std::filesystem::path folder = os::files::dataDirectory() / "drops";
    std::filesystem::create_directories(folder);
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "shot.png").string())));
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "shot.pdf").string()), "PNG"));

    std::vector<os::Value::Array> drops;
    AppComponents components;
    components.statusItemDidDropFiles = [&drops](const os::Value::Array& items, bool, bool) { drops.push_back(items); };
    AppDelegate delegate({}, std::move(components), DeploymentConfiguration{});
    StatusItem statusItem(delegate, os::desktop::makeSystemTrayStatusBarItem(), {});
    statusItem.prepareStatusItem();
    // The icon has a place once the tray has embedded it; the tray may still
    // move it a little while it lays itself out.
    std::optional<QRect> placed;
    ASSERT_TRUE(spinUntil([&] { return !(placed = statusItem.anchorGeometry())->isNull(); }));
    QElapsedTimer steady;
    steady.start();
    ASSERT_TRUE(spinUntil([&] {
        if (const QRect now = statusItem.anchorGeometry(); now != *placed) {
            placed = now;
            steady.restart();
        }
        return steady.elapsed() >= 300;
    }));
    ASSERT_TRUE(spinUntil([] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QSystemTrayIconSys") && widget->acceptDrops())
                return true;
        return false;
    }));
    const QPoint icon = placed->center();

    struct Row {
        const char* file;
        Qt::DropActions offered;
        int result; // the action the source is told
    } rows[] = {
        {"shot.png", Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction},
        {"shot.png", Qt::CopyAction, Qt::CopyAction},
        {"shot.png", Qt::MoveAction, Qt::IgnoreAction},
        {"shot.pdf", Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::IgnoreAction},
    };
    const QString helper = QCoreApplication::applicationDirPath() + "/drag-source";
    for (const Row& row : rows) {
        const std::string file = (folder / row.file).string();
        drops.clear();
        QProcess source;
        source.start(helper, {QString::fromStdString(file), QString::number(int(row.offered))});
        ASSERT_TRUE(source.waitForStarted());
        ASSERT_TRUE(spinUntil([&] { return source.canReadLine(); }));
        ASSERT_EQ(source.readLine().trimmed(), "ready");
        spinUntil([] { return false; }, 200); // the window manager has placed it

        // Press in the source's window, drag in steps to the icon, let go.
        QStringList moves{"mousemove", "200", "200", "mousedown", "1", "sleep", "0.3"};
        for (const QPoint& p : {QPoint(260, 200), QPoint(800, 120), icon - QPoint(6, 0), icon - QPoint(1, 0), icon})
            moves << "mousemove" << QString::number(p.x()) << QString::number(p.y()) << "sleep" << "0.15";
        moves << "sleep" << "0.3" << "mouseup" << "1";
        QProcess pointer;
        pointer.start("xdotool", moves);
        ASSERT_TRUE(spinUntil([&] { return pointer.state() == QProcess::NotRunning; }));
        ASSERT_TRUE(spinUntil([&] { return source.canReadLine(); })) << row.file << " " << int(row.offered);
        EXPECT_EQ(source.readLine().trimmed(), "result " + QByteArray::number(row.result))
            << row.file << " " << int(row.offered);
        // The source hears the answer before the drop is handed on.
        spinUntil([&] { return !drops.empty(); }, 1500);
        if (row.result == Qt::IgnoreAction) {
            EXPECT_TRUE(drops.empty()) << row.file << " " << int(row.offered);
        } else {
            ASSERT_EQ(drops.size(), 1u) << row.file << " " << int(row.offered);
            EXPECT_EQ(drops[0], (os::Value::Array{os::Value(file)}));
        }
        source.kill();
        source.waitForFinished();
    }
}

} // namespace
