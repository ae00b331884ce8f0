// The task panel against the stand-in service, S3 and Cognito: what Create
// sends and copies, what the panel keeps, and its states, keys and sizing.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/service/windows/TaskController.h"
#include "app/service/windows/VLHoverButton.h"
#include "app/shell/AppDelegate.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "os/desktop/testing/FakeAreaCapture.h"
#include "os/desktop/testing/RecordingOpenPanel.h"
#include "tests/app/service/windows/RecordingSharingHost.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/app/service/windows/SignedInStandIns.h"
#include "tests/support/standin/FormFields.h"

namespace {

using kestrin::standin::formField;
using kestrin::standin::HttpResponse;
using kestrin::testing::spinUntil;
using os::desktop::Pasteboard;
using os::desktop::RecordingPasteboard;
using os::desktop::RecordingSoundPlayer;
using os::desktop::SoundPlayer;

// A 40×20 PNG held as in-memory data, the form the panel uses for a pasted or captured picture
// rather than a path.
os::Value pngValue()
{
    const QByteArray png = kestrin::testing::pngBytes(40, 20, Qt::darkCyan);
    return os::Value(os::Value::Data(png.begin(), png.end()));
}

// Wraps plain text as the document fragment that didSelectProject takes for the project title.
QTextDocumentFragment text(const char* words)
{
    return QTextDocumentFragment::fromPlainText(QString::fromUtf8(words));
}

class TaskControllerTest : public ::testing::Test {
protected:
    // The recording pasteboard and sound player are installed before the panel is built, so the
    // panel reaches them from the start.
    void SetUp() override
    {
        previousPasteboard = Pasteboard::setGeneral(&pasteboard);
        previousSounds = SoundPlayer::setShared(&sounds);
        panel = std::make_unique<TaskController>(host, &capture);
    }
    void TearDown() override
    {
        // The panel is destroyed first and the previous shared objects are restored afterwards, so
        // nothing keeps pointing at this fixture's members.
        panel.reset();
        Pasteboard::setGeneral(previousPasteboard);
        SoundPlayer::setShared(previousSounds);
    }

    // A project of 0 means "none chosen": no selection is made, which leaves Create disabled.
    void fill(const char* name, int project)
    {
        panel->nameTextField().setText(QString::fromUtf8(name));
        if (project != 0)
            panel->didSelectProject(project, 0, 0, text("Project: Seven"));
    }

    SignedInStandIns standIns;
    // These references bind into standIns, so they must be declared after it.
    kestrin::standin::StandInService& service = standIns.service;
    kestrin::standin::StandInS3& s3 = standIns.s3;
    RecordingPasteboard pasteboard;
    RecordingSoundPlayer sounds;
    Pasteboard* previousPasteboard = nullptr;
    SoundPlayer* previousSounds = nullptr;
    RecordingSharingHost host;
    os::desktop::testing::FakeAreaCapture capture;
    std::unique_ptr<TaskController> panel;
};

TEST_F(TaskControllerTest, CreateMakesTheTaskCopiesItsLinkAndUploadsThePictureIntoIt)
{
    fill("Fix the header", 7);
    // The newline is expected to reach the service as "<br>".
    panel->descTextField().setPlainText("first line\nsecond line");
    panel->setAttachedImage(pngValue());
    ASSERT_TRUE(panel->createButton().isEnabled());
    panel->createTask();
    // Waits up to 20 s for the status to leave uploading, which covers both the task creation and
    // the upload.
    ASSERT_TRUE(spinUntil([&] { return host.settled(); }, 20000));

    const auto tasks = service.requests("create_task");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(formField(tasks[0].form, "name"), "Fix the header");
    EXPECT_EQ(formField(tasks[0].form, "description"), "first line<br>second line");
    EXPECT_EQ(formField(tasks[0].form, "projectid"), "7");
    // Folder and assignee are left out of create_task, while the upload below sends 0 for both.
    EXPECT_EQ(formField(tasks[0].form, "folderid"), "(none)");
    EXPECT_EQ(formField(tasks[0].form, "assigned_id"), "(none)");
    // fastLoad is sent only when a picture is attached; the case without an attachment in the next
    // test expects it absent.
    EXPECT_EQ(formField(tasks[0].form, "fastLoad"), "1");

    // The link is the service host plus the task path from the scripted reply. It is copied once,
    // and the notice carries it both as its text and as its URL.
    const std::string link = service.host() + "/task/1/t";
    EXPECT_EQ(host.pasteboard, (std::vector<std::string>{link}));
    EXPECT_EQ(host.notices, (std::vector<std::string>{std::string(TaskController::kTaskCreatedTitle) + "|" + link +
                                                      "|" + link}));
    EXPECT_EQ(sounds.played(), (std::vector<std::string>{TaskController::kClickSound}));

    const auto uploads = service.requests("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(formField(uploads[0].form, "templateid"), "1");
    EXPECT_EQ(formField(uploads[0].form, "folderid"), "0");
    EXPECT_EQ(formField(uploads[0].form, "assigned_id"), "0");
    EXPECT_EQ(formField(uploads[0].form, "projectid"), "7");
    EXPECT_EQ(host.statuses.front(), SharingHost::kStatusUploading);
    EXPECT_EQ(host.statuses.back(), SharingHost::kStatusNormal);
    EXPECT_FALSE(host.uploadProgress.empty());
    EXPECT_TRUE(spinUntil([&] { return s3.keys().size() == 4; })) << "the picture and its thumbnails";
    // The panel starts afresh.
    EXPECT_TRUE(panel->nameTextField().text().isEmpty());
    EXPECT_EQ(panel->selectedProjectId(), 0);
    EXPECT_TRUE(panel->attachedImage().isNull());
}

// Each case gives the reply to create_task, whether a picture is attached, the final status
// expected, and whether the panel keeps its fields, with nothing copied.
TEST_F(TaskControllerTest, RepliesWithoutATaskPageAndFailuresCopyNothing)
{
    const struct {
        const char* what;
        HttpResponse reply;
        bool attachment;
        unsigned status;
        bool kept;
    } cases[] = {
        {"no attachment", HttpResponse::json(R"({"success":1,"task_id":4,"link":"/task/4"})"), false,
         SharingHost::kStatusNormal, false},
        {"unavailable", HttpResponse::text("busy", 503), true, SharingHost::kStatusError, true},
        {"no link", HttpResponse::json(R"({"success":1,"task_id":5})"), true, SharingHost::kStatusError, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The host record is cleared per case, so settled() and the pasteboard reflect only this
        // case.
        host.statuses.clear();
        host.pasteboard.clear();
        service.reply("create_task", c.reply);
        fill("A task", 3);
        if (c.attachment)
            panel->setAttachedImage(pngValue());
        panel->createTask();
        ASSERT_TRUE(spinUntil([&] { return host.settled(); }));
        EXPECT_EQ(host.statuses.back(), c.status);
        EXPECT_EQ(host.pasteboard.empty(), c.kept);
        EXPECT_EQ(panel->nameTextField().text().isEmpty(), !c.kept);
        // doClear empties the panel directly, without the question that clear() raises.
        panel->doClear();
    }
    // No case uploads: the first has no picture, and the other two fail before any upload starts.
    EXPECT_TRUE(service.requests("upload").empty());
    const auto tasks = service.requests("create_task");
    ASSERT_EQ(tasks.size(), 3u);
    // The first case sent no attachment, so its request has no fastLoad field.
    EXPECT_EQ(formField(tasks[0].form, "fastLoad"), "(none)");
}

TEST_F(TaskControllerTest, ThePictureGoesIntoTheProjectChosenAtCreateAndAnEditedPanelIsKept)
{
    // A 200 ms delay on each reply leaves time to edit the panel before the create_task reply
    // arrives.
    service.server().setLatency(std::chrono::milliseconds(200));
    fill("First", 7);
    panel->setAttachedImage(pngValue());
    panel->createTask();
    // The user starts the next task before the reply comes.
    panel->nameTextField().setText("Second");
    panel->didSelectProject(9, 2, 3, text("Project: Nine"));
    ASSERT_TRUE(spinUntil([&] { return host.settled(); }, 20000));
    const auto uploads = service.requests("upload");
    ASSERT_EQ(uploads.size(), 1u);
    // The upload goes to project 7, chosen at Create, not to project 9 selected while the request
    // was pending.
    EXPECT_EQ(formField(uploads[0].form, "projectid"), "7");
    EXPECT_EQ(formField(uploads[0].form, "folderid"), "0");
    EXPECT_TRUE(spinUntil([&] { return s3.keys().size() == 4; }));
    // Because the panel was edited in the meantime, the success does not reset it.
    EXPECT_EQ(panel->nameTextField().text(), "Second");
    EXPECT_EQ(panel->selectedProjectId(), 9);
}

TEST_F(TaskControllerTest, CreateNeedsANameAndAProjectAndReturnDoesOnlyWhatCreateMay)
{
    const struct {
        const char* name;
        int project;
        bool enabled;
    } rows[] = {{"", 0, false}, {"Name", 0, false}, {"", 7, false}, {"Name", 7, true}};
    for (const auto& row : rows) {
        panel->doClear();
        fill(row.name, row.project);
        EXPECT_EQ(panel->createButton().isEnabled(), row.enabled) << row.name << " " << row.project;
    }

    panel->doClear();
    fill("Name", 0);
    // With no project chosen, neither Return nor Enter creates anything; the checks at the end
    // confirm this.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(panel.get(), &press);
    }
    // During the Clear question Return answers "No", as the button would.
    fill("Name", 7);
    // clear() starts the question; Return then acts as the "No" button, ending it with the fields
    // intact.
    panel->clear();
    ASSERT_TRUE(panel->isAsking());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(panel.get(), &press);
    EXPECT_FALSE(panel->isAsking());
    EXPECT_EQ(panel->nameTextField().text(), "Name");
    // Spins 200 ms so that any request sent by mistake would have time to reach the service.
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(service.requests("create_task").empty());
    EXPECT_TRUE(host.statuses.empty());
}

TEST_F(TaskControllerTest, ClearAsksFirstAndYesEmptiesThePanel)
{
    fill("Name", 7);
    // A path is attached, so emptying the panel must also drop a file attachment.
    panel->setAttachedImage(os::Value("/tmp/shot.png"));
    panel->clear();
    // While the question is open the name field is disabled, Create turns into "No" and stays
    // enabled, and Clear turns into "Yes". The drag view is at 0.8 alpha and the attach button at
    // 0.2.
    EXPECT_TRUE(panel->confirmLabel().isVisibleTo(panel.get()));
    EXPECT_FALSE(panel->nameTextField().isEnabled());
    EXPECT_TRUE(panel->createButton().isEnabled());
    EXPECT_EQ(panel->createButton().text(), "No");
    EXPECT_EQ(panel->clearButton().text(), "Yes");
    EXPECT_DOUBLE_EQ(panel->dragView().alphaValue(), 0.8);
    EXPECT_DOUBLE_EQ(panel->attachButtonAlpha(), 0.2);

    panel->clearButton().click(); // "Yes"
    EXPECT_FALSE(panel->isAsking());
    EXPECT_TRUE(panel->nameTextField().text().isEmpty());
    EXPECT_EQ(panel->selectedProjectId(), 0);
    EXPECT_TRUE(panel->attachedImage().isNull());
    // "Yes" also resets the remembered last project to 0.
    EXPECT_EQ(Preferences::lastProjectId(), 0);
    EXPECT_EQ(panel->createButton().text(), "Create");
    EXPECT_FALSE(panel->createButton().isEnabled());
    EXPECT_DOUBLE_EQ(panel->dragView().alphaValue(), 0.0);
}

TEST(TaskPanelSizingTest, TheDescriptionGrowsThePanelDownwardsUpToNineLines)
{
    const double font = TaskController::kDescriptionFontSize;
    const struct {
        double measured;
        double height;
    } rows[] = {{0, 287}, {54, 287}, {55, 288}, {4000, 287 + 9 * font}};
    // With y pointing up, this frame runs from 500 to 787; growing by 1 should give y 499 and
    // height 288, keeping the top at 787.
    const QRectF frame(100, 500, 360, 287); // AppKit: y up
    for (const auto& row : rows) {
        const double extra = TaskController::extraHeight(row.measured, font);
        const QRectF sized = TaskController::sizedFrame(frame, 0, extra);
        EXPECT_DOUBLE_EQ(sized.height(), row.height) << row.measured;
        EXPECT_DOUBLE_EQ(sized.y() + sized.height(), frame.y() + frame.height()) << "top kept";
        // Shrinking again from there restores the first frame.
        EXPECT_EQ(TaskController::sizedFrame(sized, extra, 0), frame);
    }
    // Converted once, the top edge stays put on the screen too.
    const QRectF qt = TaskController::flipped(TaskController::sizedFrame(frame, 0, 30), 1080);
    // Flipped to y-down for a 1080-point screen, the frame grown by 30 has the same top as the
    // original.
    EXPECT_DOUBLE_EQ(qt.top(), TaskController::flipped(frame, 1080).top());
    // Empty text measures zero, whatever the font and width.
    EXPECT_DOUBLE_EQ(TaskController::measuredHeight("", QFont(), 300), 0.0);
}

TEST_F(TaskControllerTest, TheWindowGrowsWithALongDescription)
{
    // Shown first so that the window has a real geometry to measure.
    panel->show();
    const int top = panel->window()->geometry().top();
    // 400 words run well past nine lines, so the growth is capped.
    panel->descTextField().setPlainText(QString("word ").repeated(400));
    EXPECT_DOUBLE_EQ(panel->deltaHeight(), 9.0 * TaskController::kDescriptionFontSize);
    EXPECT_EQ(panel->window()->geometry().top(), top);
    // The base height of 287 plus the nine-line cap.
    EXPECT_EQ(panel->window()->height(), 287 + 9 * TaskController::kDescriptionFontSize);
    panel->descTextField().clear();
    // Emptying the description shrinks the window back to its base height.
    EXPECT_EQ(panel->window()->height(), 287);
}

TEST_F(TaskControllerTest, AScreenshotAttachesOnlyWhatTheCaptureAnswered)
{
    QImage shot(30, 20, QImage::Format_RGB32);
    shot.fill(Qt::red);
    // The capture answers with a 30×20 picture; doScreenshot attaches it as data and brings the
    // panel forward once through the host.
    capture.answer = shot;
    panel->doScreenshot();
    ASSERT_TRUE(panel->attachedImage().isData());
    EXPECT_EQ(host.presentations, 1);

    // Cancelled, with some picture on the pasteboard: nothing changes.
    panel->setAttachedImage(os::Value("/tmp/mine.png"));
    // A reset answer means a cancelled capture. The pasteboard's call log is cleared so that any
    // read or write from here on would show.
    capture.answer.reset();
    pasteboard.writeImages({shot});
    pasteboard.clearCalls();
    panel->doScreenshot();
    EXPECT_EQ(panel->attachedImage(), os::Value("/tmp/mine.png"));
    EXPECT_TRUE(pasteboard.calls().empty()) << "the pasteboard is left alone";

    // Opened only for the screenshot: a cancel closes the panel.
    panel->show();
    // A panel opened only for the screenshot hides on cancel and drops the auto-close flag.
    panel->setAutoClose(true);
    panel->doScreenshot();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(panel->autoClose());
}

TEST_F(TaskControllerTest, FilesHandedInDroppedOrChosenBecomeTheAttachment)
{
    // Of several files, the first becomes the attachment; the screenshot button hides and the
    // image button shows.
    panel->setFiles({os::Value("/tmp/a.png"), os::Value("/tmp/b.png")});
    EXPECT_EQ(panel->attachedImage(), os::Value("/tmp/a.png"));
    EXPECT_FALSE(panel->screenshotButton().isVisibleTo(panel.get()));
    EXPECT_TRUE(panel->imageButton().isVisibleTo(panel.get()));

    // A drop replaces the attachment with its first file.
    panel->viewDidDropFiles(panel->dragView(), {os::Value("/tmp/c.png"), os::Value("/tmp/d.png"),
                                                os::Value("/tmp/e.png")});
    EXPECT_EQ(panel->attachedImage(), os::Value("/tmp/c.png"));

    os::desktop::testing::RecordingOpenPanel openPanel;
    // doAttach is expected to open the recorded panel limited to five picture types, and the
    // chosen file becomes the attachment.
    panel->doAttach();
    ASSERT_TRUE(openPanel.isOpen());
    EXPECT_EQ(openPanel.begun[0].allowedFileTypes, (std::vector<std::string>{"png", "jpg", "jpeg", "tiff", "gif"}));
    openPanel.choose("/tmp/chosen.jpg");
    EXPECT_EQ(panel->attachedImage(), os::Value("/tmp/chosen.jpg"));

    // Removing the attachment leaves it null and brings back the screenshot button.
    panel->doRemoveAttach();
    EXPECT_TRUE(panel->attachedImage().isNull());
    EXPECT_TRUE(panel->screenshotButton().isVisibleTo(panel.get()));
}

} // namespace
