// The upload and assignment window: its rows, the saved choice, the key
// table, the hand-over to the task panel and the upload into a project
// against the stand-in service, S3 and Cognito.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>
#include <map>

#include <QCheckBox>
#include <QKeyEvent>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/service/windows/AssignWindowController.h"
#include "app/shell/AppDelegate.h"
#include "kits/TallyKit/Tally.h"
#include "os/base/Files.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/SoundPlayer.h"
#include "tests/app/service/windows/RecordingSharingHost.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/app/service/windows/SignedInStandIns.h"
#include "tests/support/standin/FormFields.h"
#include "os/base/Format.h"

namespace {

using kestrin::testing::spinUntil;
using os::desktop::RecordingSoundPlayer;
using os::desktop::SoundPlayer;

os::Value project(int id, const char* name)
{
    return os::Value::dictionary({{"id", id}, {"name", name}});
}

struct RecordingDelegate final : AssignWindowControllerDelegate {
    void didSelectProject(int projectId, int folderId, int personId, const QTextDocumentFragment& desc) override
    {
        choices.push_back({projectId, folderId, personId});
        description = desc;
    }
    std::vector<std::array<int, 3>> choices;
    QTextDocumentFragment description;
};

class AssignWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.projectList = {project(2, "Public screenshot"), project(7, "Seven"), project(9, "<b>Nine</b>")};
        host.projectListWithoutPublic = {project(7, "Seven"), project(9, "<b>Nine</b>")};
        previousRecorder = Tally::setRecorder({[this](const std::string& name, const os::Value::Dictionary&) {
                                                   events.push_back(name);
                                               },
                                               nullptr});
    }
    void TearDown() override { Tally::setRecorder(previousRecorder); }

    // A window that deletes itself on closing, watched.
    QPointer<AssignWindowController> open(bool assignOnly)
    {
        AssignWindowController* window =
            assignOnly ? AssignWindowController::initForAssign(host) : AssignWindowController::init(host);
        window->showWindow();
        return window;
    }

    static void press(AssignWindowController& window, int key)
    {
        QTest::keyClick(window.chromeWindow().windowHandle(), static_cast<Qt::Key>(key));
    }

    RecordingSharingHost host;
    std::vector<std::string> events;
    Tally::Recorder previousRecorder;
};

TEST_F(AssignWindowTest, ThePublicEntryIsARowOnlyInUploadMode)
{
    QPointer<AssignWindowController> upload = open(false);
    EXPECT_EQ(upload->projectTableView().model()->rowCount(), 3);
    EXPECT_TRUE(upload->cellForRow(0).showsAvatarImage());
    EXPECT_EQ(upload->cellForRow(0).avatarLetter(), "");
    EXPECT_EQ(upload->cellForRow(1).avatarLetter(), "S");
    EXPECT_EQ(upload->cellForRow(2).projectName(), "<b>Nine</b>");
    EXPECT_EQ(upload->windowTitle(), "Upload Settings");
    delete upload.data();

    QPointer<AssignWindowController> assign = open(true);
    EXPECT_EQ(assign->projectTableView().model()->rowCount(), 2);
    EXPECT_FALSE(assign->cellForRow(0).showsAvatarImage());
    EXPECT_EQ(assign->windowTitle(), "Task Settings");
    EXPECT_FALSE(assign->retinaButton().isVisible());
    delete assign.data();

    // The letter is the first grapheme: a flag or an accented letter whole.
    EXPECT_EQ(ProjectCell::firstGrapheme(QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA team")),
              QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"));
    EXPECT_EQ(ProjectCell::firstGrapheme(QString::fromUtf8("e\xCC\x81t\xC3\xA9")), QString::fromUtf8("e\xCC\x81"));
    EXPECT_EQ(ProjectCell::firstGrapheme(""), "");
}

TEST_F(AssignWindowTest, OkNeedsARowAndTheKeyTableConsumesOnlyWhereItActs)
{
    QPointer<AssignWindowController> window = open(true);
    EXPECT_FALSE(window->assignOkButton().isEnabled());
    window->selectRow(0);
    EXPECT_TRUE(window->assignOkButton().isEnabled());

    window->projectTableView().setFocus();
    const auto key = [&](int code) {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
        return window->keyDown(event);
    };
    EXPECT_TRUE(key(Qt::Key_Up)) << "the first row: consumed, unchanged";
    EXPECT_EQ(window->selectedProjectIndex(), 0);
    EXPECT_TRUE(key(Qt::Key_Down));
    EXPECT_EQ(window->selectedProjectIndex(), 1);
    EXPECT_TRUE(key(Qt::Key_Down)) << "the last row: consumed, unchanged";
    EXPECT_EQ(window->selectedProjectIndex(), 1);
    EXPECT_TRUE(key(Qt::Key_Right));
    EXPECT_FALSE(key(Qt::Key_Left)) << "left acts only from the OK button";
    EXPECT_FALSE(key(Qt::Key_A));
    window->assignOkButton().setFocus();
    EXPECT_FALSE(key(Qt::Key_Down)) << "arrows pass while the table is not focused";
    EXPECT_TRUE(key(Qt::Key_Left));
    EXPECT_EQ(window->focusWidget(), &window->projectTableView());

    // Through the window's own key presses: Escape closes it.
    press(*window, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return window.isNull(); }));
}

TEST_F(AssignWindowTest, TheLastChoiceIsRestoredOnlyWithItsDescription)
{
    Preferences::setLastProjectId(9);
    QPointer<AssignWindowController> without = open(true);
    EXPECT_TRUE(without->selectedProject().isNull());
    delete without.data();

    Preferences::setLastAttrAssignDesc(QTextDocumentFragment::fromPlainText("Project: Nine"));
    QPointer<AssignWindowController> with = open(true);
    EXPECT_EQ(with->selectedProjectIndex(), 1);
    EXPECT_EQ(with->selectedProject()["id"].intValue(), 9);
    delete with.data();

    // Upload mode keeps a choice of its own.
    QPointer<AssignWindowController> upload = open(false);
    EXPECT_TRUE(upload->selectedProject().isNull());
    delete upload.data();
}

TEST_F(AssignWindowTest, AssignOnlyHandsTheProjectBackWithItsNameAsText)
{
    RecordingDelegate delegate;
    QPointer<AssignWindowController> window = open(true);
    window->setDelegate(&delegate);
    window->selectRow(1);
    window->assign();
    ASSERT_EQ(delegate.choices.size(), 1u);
    EXPECT_EQ(delegate.choices[0], (std::array<int, 3>{9, 0, 0}));
    EXPECT_EQ(delegate.description.toPlainText(), "Project: <b>Nine</b>") << "the name stays text";
    EXPECT_EQ(events, (std::vector<std::string>{AssignWindowController::kAssignEvent}));
    EXPECT_EQ(host.presentations, 1);
    EXPECT_TRUE(spinUntil([&] { return window.isNull(); }));
}

TEST(SketchExportsTest, OnlyFilesInTheExportFolderAndTheirTwinsAreDeleted)
{
    const std::filesystem::path folder = os::files::dataDirectory() / "exports";
    const std::filesystem::path elsewhere = os::files::dataDirectory() / "mine";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(elsewhere);
    for (const auto& file : {folder / "a.png", folder / "a@2x.png", folder / "b@2x.png", folder / "b.png",
                             elsewhere / "c.png", elsewhere / "c@2x.png"})
        std::ofstream(file) << "x";
    std::filesystem::create_symlink(elsewhere / "c.png", folder / "link.png");
    AssignWindowController::setExportFolder(folder);

    AssignWindowController::deleteExportedFiles({os::Value((folder / "a.png").string()),
                                                 os::Value((folder / "b@2x.png").string()),
                                                 os::Value((elsewhere / "c.png").string()),
                                                 os::Value((folder / "link.png").string()),
                                                 os::Value((folder / ".." / "mine" / "c@2x.png").string())});
    for (const char* gone : {"a.png", "a@2x.png", "b.png", "b@2x.png"})
        EXPECT_FALSE(std::filesystem::exists(folder / gone)) << gone;
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "c.png"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "c@2x.png"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.png")) << "a link is no export of ours";
}

// The upload into the chosen project, against the stand-ins.
class UploadWindowTest : public AssignWindowTest {
protected:
    void SetUp() override
    {
        AssignWindowTest::SetUp();
        previousSounds = SoundPlayer::setShared(&sounds);
        folder = os::files::dataDirectory() / "Hand-over";
        std::filesystem::create_directories(folder);
        AssignWindowController::setExportFolder(folder);
    }
    void TearDown() override
    {
        SoundPlayer::setShared(previousSounds);
        AssignWindowTest::TearDown();
    }

    std::shared_ptr<ArtboardModel> exported(const std::string& name, bool withTwin)
    {
        // The retina export is drawn at 60 x 30 pixels, the other at 20 x 10.
        for (const std::string& file : {name + ".png", name + "@2x.png"}) {
            const bool retina = file.ends_with("@2x.png");
            if (!withTwin && retina)
                continue;
            const QByteArray png = kestrin::testing::pngBytes(retina ? 60 : 20, retina ? 30 : 10, Qt::darkGreen);
            std::ofstream(folder / file, std::ios::binary).write(png.data(), png.size());
        }
        auto artboard = std::make_shared<ArtboardModel>();
        artboard->filePath = (folder / (name + ".png")).string();
        return artboard;
    }

    SignedInStandIns standIns;
    kestrin::standin::StandInService& service = standIns.service;
    kestrin::standin::StandInS3& s3 = standIns.s3;
    RecordingSoundPlayer sounds;
    SoundPlayer* previousSounds = nullptr;
    std::filesystem::path folder;
};

TEST_F(UploadWindowTest, ASketchUploadSendsTheRetinaFilesAndDeletesBothTwins)
{
    Preferences::setRetinaFromSketch(true);
    QPointer<AssignWindowController> window = open(false);
    window->setFromSketch(true);
    const auto first = exported("one", true);
    const auto second = exported("two", true);
    auto memory = std::make_shared<ArtboardModel>();
    memory->artboardImage = QImage(12, 8, QImage::Format_RGB32);
    memory->artboardImage.fill(Qt::yellow);
    window->setArtboards({first, second, memory});
    window->selectRow(1);
    window->assign();
    EXPECT_TRUE(spinUntil([&] { return window.isNull(); })) << "the window closes as the upload starts";
    ASSERT_TRUE(spinUntil([&] { return host.settled(); }, 20000));

    EXPECT_EQ(host.statuses.back(), SharingHost::kStatusNormal);
    EXPECT_TRUE(spinUntil([&] { return s3.keys().size() == 12; })) << "three pictures, three thumbnails each";
    const auto uploads = service.requests("upload");
    ASSERT_EQ(uploads.size(), 3u);
    // The retina files went up (registered at half their pixels) under the
    // exports' own names.
    std::map<std::string, std::string> widths;
    for (const auto& upload : uploads) {
        std::string name;
        for (const auto& [key, value] : upload.form) {
            if (key == "fileName")
                name = value;
            if (key == "width")
                widths[name] = value;
            if (key == "projectid") {
                EXPECT_EQ(value, "7");
            }
        }
    }
    EXPECT_EQ(widths["one.png"], "30");
    EXPECT_EQ(widths["two.png"], "30");
    EXPECT_TRUE(first->uploaded && second->uploaded && memory->uploaded);
    for (const char* gone : {"one.png", "one@2x.png", "two.png", "two@2x.png"})
        EXPECT_FALSE(std::filesystem::exists(folder / gone)) << gone;
    EXPECT_EQ(host.pasteboard.size(), 1u);
    EXPECT_EQ(std::count(host.pasteboard[0].begin(), host.pasteboard[0].end(), '\n'), 2);
    EXPECT_EQ(sounds.played(), (std::vector<std::string>{AssignWindowController::kClickSound}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), AssignWindowController::kUploadEvent);
    EXPECT_EQ(Preferences::lastUploadProjectId(), 7);
    ASSERT_FALSE(host.popUps.empty());
    EXPECT_TRUE(host.popUps.front().starts_with("Uploaded artboards: ")) << host.popUps.front();
    EXPECT_TRUE(host.popUps.front().ends_with("/3")) << host.popUps.front();
    EXPECT_EQ(host.popUpStatuses.front(), SharingHost::kStatusProgress);
}

TEST_F(UploadWindowTest, RegistrationsThatComeBackOutOfOrderMarkTheArtboardsInListOrder)
{
    // The first file's registration is answered last.
    std::atomic<int> registered{0};
    service.setDefaultReply("upload", [&](const kestrin::standin::StandInService::Request& request) {
        if (kestrin::standin::formField(request.form, "fileName") == "one.png")
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const int n = ++registered;
        return kestrin::standin::HttpResponse::json(
            os::format(R"({"success":true,"draft_url":"/draft/%d","draft_id":%d})", n, n));
    });
    QPointer<AssignWindowController> window = open(false);
    const auto first = exported("one", false);
    const auto second = exported("two", false);
    const auto third = exported("three", false);
    window->setArtboards({first, second, third});
    window->selectRow(1);
    window->assign();
    ASSERT_TRUE(spinUntil([&] { return first->uploaded && second->uploaded; }, 20000));
    EXPECT_FALSE(third->uploaded) << "two registrations mark the first two artboards";
    EXPECT_LT(registered.load(), 3) << "the first file's registration is still out";
    ASSERT_TRUE(spinUntil([&] { return host.settled(); }, 20000));
    EXPECT_TRUE(third->uploaded);
    EXPECT_EQ(host.statuses.back(), SharingHost::kStatusNormal);
    EXPECT_TRUE(std::filesystem::exists(folder / "one.png")) << "not from Sketch: the files stay";
    EXPECT_TRUE(spinUntil([&] { return s3.keys().size() == 12; }));
}

TEST_F(UploadWindowTest, AFailedUploadShowsTheErrorAndStillDeletesTheExportsOnceAllHaveEnded)
{
    service.setDefaultReply("upload", kestrin::standin::HttpResponse::text("busy", 503));
    Preferences::setRetinaFromSketch(false);
    QPointer<AssignWindowController> window = open(false);
    window->setFromSketch(true);
    const auto first = exported("one", false);
    const auto second = exported("two", false);
    window->setArtboards({first, second});
    window->selectRow(2);
    window->assign();
    ASSERT_TRUE(spinUntil([&] { return service.requests("upload").size() == 2; }, 20000));
    ASSERT_TRUE(spinUntil([&] {
        return !std::filesystem::exists(folder / "one.png") && !std::filesystem::exists(folder / "two.png");
    }));
    EXPECT_EQ(host.statuses.back(), SharingHost::kStatusError);
    EXPECT_EQ(host.dismissals, 1) << "one failure for the call";
    // The thumbnails go up after their pictures, whatever the registration.
    EXPECT_TRUE(spinUntil([&] { return s3.keys().size() == 8; }));
    EXPECT_TRUE(host.pasteboard.empty());
    EXPECT_FALSE(first->uploaded);
}

} // namespace
