// Drags from another program onto the task panel under a real X server: a
// picture file, its bytes beside it, and a link are attached; a PDF is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QWindow>

#include "app/service/windows/TaskController.h"
#include "os/base/Files.h"
#include "tests/app/service/windows/RecordingSharingHost.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/HttpServer.h"

namespace {

using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::testing::spinUntil;

constexpr int kFileManager = int(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction);

// Drags `file` from the drag-source program onto `target`; answers the
// action the source was told, or -1 when it did not say. The source lives
// until `received` holds (or a few seconds): the panel reads the dragged data
// from it after the drop.
int dragOnto(const QString& file, int actions, QPoint target, const std::function<bool()>& received,
             bool withPng = false)
{
    QProcess source;
    QStringList arguments{file, QString::number(actions)};
    if (withPng)
        arguments << "with-png";
    source.start(QCoreApplication::applicationDirPath() + "/drag-source", arguments);
    if (!source.waitForStarted() || !spinUntil([&] { return source.canReadLine(); }) ||
        source.readLine().trimmed() != "ready")
        return -1;
    spinUntil([] { return false; }, 200); // the window manager has placed it
    QStringList moves{"mousemove", "200", "200", "mousedown", "1", "sleep", "0.3"};
    // Steps onto the panel, then a rest over it, so a loaded machine has
    // answered the drag's position before the button is released.
    for (const QPoint& p : {QPoint(260, 200), QPoint(500, 220), target - QPoint(6, 0), target - QPoint(1, 0), target})
        moves << "mousemove" << QString::number(p.x()) << QString::number(p.y()) << "sleep" << "0.2";
    moves << "sleep" << "0.6" << "mouseup" << "1";
    QProcess pointer;
    pointer.start("xdotool", moves);
    spinUntil([&] { return pointer.state() == QProcess::NotRunning; });
    if (!spinUntil([&] { return source.canReadLine(); }))
        return -1;
    const QByteArray line = source.readLine().trimmed();
    spinUntil(received, 3000);
    source.kill();
    source.waitForFinished();
    return line.startsWith("result ") ? line.mid(7).toInt() : -1;
}

// A drag that should be taken, tried up to three times: on a loaded X server
// a fresh drag source's offer at times reaches the panel while the panel's
// request for the offered files never reaches the source, so the panel sees
// no files and refuses; a panel that refuses pictures refuses all three.
int dragTaken(const QString& file, int actions, QPoint target, const std::function<bool()>& received,
              bool withPng = false)
{
    int result = -1;
    for (int attempt = 0; attempt < 3 && result != int(Qt::CopyAction); ++attempt)
        result = dragOnto(file, actions, target, received, withPng);
    return result;
}

TEST(TaskPanelX11, PicturesDraggedFromAnotherProgramAreAttachedAndOtherFilesRefused)
{
    const std::filesystem::path folder = os::files::dataDirectory() / "drops";
    std::filesystem::create_directories(folder);
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::green);
    const QString png = QString::fromStdString((folder / "shot.png").string());
    const QString pdf = QString::fromStdString((folder / "notes.pdf").string());
    ASSERT_TRUE(picture.save(png));
    ASSERT_TRUE(picture.save(pdf, "PNG"));
    const QByteArray served = kestrin::testing::pngBytes(picture);
    kestrin::standin::HttpServer server([&](const HttpRequest& request) {
        return request.path == "/shot.png" ? HttpResponse{200, {{"Content-Type", "image/png"}}, served.toStdString()}
                                           : HttpResponse::text("missing", 404);
    });

    RecordingSharingHost host;
    TaskController panel(host, nullptr);
    panel.move(700, 150);
    panel.show();
    ASSERT_TRUE(spinUntil([&] { return panel.windowHandle() != nullptr && panel.windowHandle()->isExposed(); }));
    spinUntil([] { return false; }, 300);
    const QPoint target = panel.mapToGlobal(panel.rect().center());

    const auto attached = [&] { return !panel.attachedImage().isNull(); };
    EXPECT_EQ(dragOnto(pdf, kFileManager, target, [] { return true; }), int(Qt::IgnoreAction));
    EXPECT_TRUE(panel.attachedImage().isNull());

    EXPECT_EQ(dragTaken(png, kFileManager, target, attached), int(Qt::CopyAction));
    ASSERT_TRUE(attached());
    EXPECT_EQ(panel.attachedImage(), os::Value(png.toStdString()));
    EXPECT_TRUE(std::filesystem::exists(png.toStdString())) << "a drop never moves the file";

    // The picture's bytes win over its file name.
    panel.doRemoveAttach();
    EXPECT_EQ(dragTaken(png, kFileManager, target, attached, true), int(Qt::CopyAction));
    ASSERT_TRUE(panel.attachedImage().isData());

    panel.doRemoveAttach();
    EXPECT_EQ(dragTaken(QString::fromStdString(server.url() + "/shot.png"), int(Qt::CopyAction), target, attached),
              int(Qt::CopyAction));
    ASSERT_TRUE(spinUntil([&] { return panel.attachedImage().isData(); }));
    EXPECT_DOUBLE_EQ(panel.dragView().alphaValue(), 0.0) << "the drop zone is at rest again";
}

} // namespace
