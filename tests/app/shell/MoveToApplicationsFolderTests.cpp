// The offer to move the install folder into ~/Applications: when it is made,
// what it says, what declining keeps, and a move in this process and in a
// probe that restarts from its new place.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/shell/MoveToApplicationsFolder.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/LoginItemList.h"
#include "os/desktop/testing/ScriptedAlert.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"

// The process environment, which runProbe copies entry by entry into the probe's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Move = ApplicationsFolderMove;
using Skip = ApplicationsFolderMove::Skip;
using os::desktop::Alert;

// The paths these tests create are built under this test home, so the Downloads folder,
// ~/Applications, the entries and the Trash all live inside it.
const fs::path& home()
{
    return kestrin::testing::testHome();
}

// An install folder: bin/vorlane-kestrin (a copy of `program`, or a small
// file), share/vorlane-kestrin/ with a resource and lib/vorlane-kestrin/ with
// the sound module.
fs::path install(const fs::path& folder, const fs::path& program = {})
{
    // The folders are made first because the plain ofstream writes below create no parent folders.
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / Move::kShareFolder / "images");
    fs::create_directories(folder / Move::kModuleFolder);
    std::ofstream(folder / Move::kModuleFolder / "sound.so") << "elf";
    // With no program given, the executable is a two-line shell script, which is enough for tests
    // that never run it.
    if (program.empty())
        std::ofstream(folder / Move::kExecutable) << "#!/bin/sh\n";
    else
        fs::copy_file(program, folder / Move::kExecutable);
    // The owner gets all permissions, so the execute bit is set; the move test later checks that
    // the bit survives the copy.
    fs::permissions(folder / Move::kExecutable, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(folder / Move::kShareFolder / "images" / "logo.png") << "png";
    // Returns the executable path, the input that reasonToSkip and run take.
    return folder / Move::kExecutable;
}

// A file that can't be opened reads as an empty string, so a comparison against it fails instead
// of throwing.
std::string readAll(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The user's own URL-scheme entry under the test home, distinct from the copy at
// kInstalledUrlSchemeEntry inside an install folder.
fs::path urlSchemeEntry()
{
    return home() / ".local/share/applications" / Move::kUrlSchemeEntry;
}

// The user's URL-scheme entry and an autostart entry, both starting `executable`.
void writeEntries(const fs::path& executable)
{
    fs::create_directories(urlSchemeEntry().parent_path());
    // The Exec value quotes the path with the autostart list's quoting and ends in " %u", which
    // execOf later compares with the moved path plus " %u".
    std::ofstream(urlSchemeEntry()) << "[Desktop Entry]\nType=Application\nName=Vorlane Kestrin\nExec="
                                    << os::desktop::XdgAutostartList::quotedForExec(executable.string())
                                    << " %u\nMimeType=x-scheme-handler/vrln-auth;\n";
    os::desktop::XdgAutostartList list(os::desktop::XdgAutostartList::defaultFolder(), "com.vorlane.kestrin",
                                       "Vorlane Kestrin");
    // An ASSERT inside a void helper returns only from the helper, so the calling test goes on
    // after a failed insert.
    ASSERT_TRUE(list.insert(executable).ok());
}

std::string execOf(const fs::path& entry)
{
    const std::string text = readAll(entry);
    // 6 is the length of "\nExec=". For "...\nExec=/a/b %u\nMimeType=..." the value runs up to the
    // next newline and gives "/a/b %u".
    const auto start = text.find("\nExec=") + 6;
    return text.substr(start, text.find('\n', start) - start);
}

fs::path autostartEntry()
{
    // The autostart file that the later checks read; its name is the id given to the list in
    // writeEntries plus ".desktop".
    return os::desktop::XdgAutostartList::defaultFolder() / "com.vorlane.kestrin.desktop";
}

// Runs `executable` (the probe) to its end with KESTRIN_PROBE_LOG naming
// `log`, and without XDG_DATA_HOME unless `keepDataHome`: its exit status, or
// -1 when it did not start or did not exit.
int runProbe(const fs::path& executable, const fs::path& log, bool keepDataHome = true)
{
    // This string must live until posix_spawn returns, because the environment array points into
    // its buffer.
    const std::string logVariable = "KESTRIN_PROBE_LOG=" + log.string();
    std::vector<char*> environment;
    // Copies every inherited variable. When keepDataHome is false, any entry beginning with
    // "XDG_DATA_HOME=" is left out.
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (keepDataHome || std::string_view(*variable).rfind("XDG_DATA_HOME=", 0) != 0)
            environment.push_back(*variable);
    environment.push_back(const_cast<char*>(logVariable.c_str()));
    // The array ends in a null pointer, as posix_spawn requires.
    environment.push_back(nullptr);
    const std::string program = executable.string();
    char* arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = 0;
    // posix_spawn does not search PATH, so program is the full executable path.
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environment.data()) != 0)
        return -1;
    int status = 0;
    // A failed wait or a death by signal counts as -1, apart from the probe's own exit codes 0 and
    // 3.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class MoveTest : public ::testing::Test {
protected:
    // Declared before defaults so that it is initialized first; each test gets a defaults file in
    // a new temporary folder.
    fs::path defaultsFile = kestrin::testing::makeTemporaryDirectory() / "defaults.plist";
    os::UserDefaults defaults{defaultsFile};
    os::desktop::testing::ScriptedAlert alert;
    kestrin::testing::LogCapture log;
};

TEST_F(MoveTest, TheOfferIsMadeOnlyForAnInstallFolderOutsideTheApplicationsFolders)
{
    const fs::path downloads = Move::downloadsDirectory();
    EXPECT_EQ(downloads, home() / "Downloads");
    const fs::path fromDownloads = install(downloads / "Kestrin");
    EXPECT_EQ(Move::reasonToSkip(fromDownloads, defaults), Skip::None);
    // Given the install folder Downloads/Kestrin (the executable's parent's parent), the
    // destination keeps the folder's name under ~/Applications.
    EXPECT_EQ(Move::destinationFor(fromDownloads.parent_path().parent_path()), home() / "Applications" / "Kestrin");

    const fs::path buildTree = install(home() / "build" / "ci");
    // A CMakeCache.txt at the top of the install folder is what marks this folder as a build tree.
    std::ofstream(home() / "build" / "ci" / "CMakeCache.txt") << "";
    struct Case {
        const char* what;
        fs::path executable;
        Skip skip;
    };
    // The /opt, /usr and loose paths are never created on disk, so their answers must come from
    // the path alone.
    const Case cases[] = {
        {"in ~/Applications", install(home() / "Applications" / "X"), Skip::InApplicationsFolder},
        {"in /opt", "/opt/X/bin/vorlane-kestrin", Skip::InApplicationsFolder},
        {"a folder named Applications", install(home() / "stuff" / "Applications" / "X"), Skip::ApplicationsComponent},
        {"a build tree", buildTree, Skip::BuildTree},
        {"the system's prefix", "/usr/bin/vorlane-kestrin", Skip::SystemPrefix},
        {"no share folder beside bin", home() / "loose" / "bin" / "vorlane-kestrin", Skip::NotInstalled},
        // By components: "~/Applications2" is not inside "~/Applications".
        {"a sibling of ~/Applications", install(home() / "Applications2" / "X"), Skip::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Move::reasonToSkip(c.executable, defaults), c.skip) << c.what;

    // A destination that would need administrator rights is not offered.
    fs::create_directories(home() / "Applications");
    fs::create_directories(home() / "Applications" / "Kestrin");
    ::chmod((home() / "Applications" / "Kestrin").c_str(), 0555);
    // The expectation runs only when access reports no write permission, because root passes the
    // mode bits and the reason would not hold.
    if (::access((home() / "Applications" / "Kestrin").c_str(), W_OK) != 0) { // root writes anyway
        EXPECT_EQ(Move::reasonToSkip(fromDownloads, defaults), Skip::NeedsAuthorization);
    }
    ::chmod((home() / "Applications" / "Kestrin").c_str(), 0755);

    // The suppress key is stored in the same defaults that reasonToSkip reads.
    defaults.setBool(Move::kSuppressKey, true);
    EXPECT_EQ(Move::reasonToSkip(fromDownloads, defaults), Skip::Suppressed);
}

TEST_F(MoveTest, TextsAndShellLines)
{
    const std::string base = "I can move myself to the Applications folder if you'd like.";
    // The first flag adds the administrator note and the second the Downloads note. With both
    // true, only the administrator sentence is appended.
    EXPECT_EQ(Move::informativeText(false, false), base);
    EXPECT_EQ(Move::informativeText(false, true), base + " This will keep your Downloads folder uncluttered.");
    EXPECT_EQ(Move::informativeText(true, true), base + " Note that this will require an administrator password.");

    struct Quote {
        const char* path;
        const char* quoted;
    };
    // Each ' becomes '\'' (close the quote, an escaped quote, reopen), while $ and spaces stay
    // literal inside single quotes. So "''" becomes ''\'''\'''.
    for (const Quote& q : {Quote{"it's", R"('it'\''s')"}, Quote{"/a b/$c", "'/a b/$c'"}, Quote{"''", R"(''\'''\''')"}})
        EXPECT_EQ(Move::quotedForShell(q.path), q.quoted) << q.path;
    // The line polls kill -0 on the pid every 0.1 s until that process is gone, then execs the
    // quoted path, all inside a subshell sent to the background.
    EXPECT_EQ(Move::relaunchLine(4242, "/home/u/Applications/it's/bin/vorlane-kestrin"),
              "(while /bin/kill -0 4242 >/dev/null 2>&1; do /bin/sleep 0.1; done; exec "
              R"('/home/u/Applications/it'\''s/bin/vorlane-kestrin') &)");
}

TEST_F(MoveTest, DecliningWithTheBoxCheckedEndsTheOffersWithoutItTheOfferReturns)
{
    const fs::path executable = install(Move::downloadsDirectory() / "Kestrin");
    // AlternateReturn answers with the Do Not Move button. The later call passes true as well,
    // which checks the suppression box, as the stored key then shows.
    alert.answer(Alert::AlternateReturn);
    EXPECT_EQ(Move::run(executable, defaults, alert, false), Move::Outcome::Declined);
    ASSERT_EQ(alert.shown.size(), 1U);
    const os::desktop::AlertContent& shown = alert.shown.front();
    EXPECT_EQ(shown.messageText, Move::kMessage);
    EXPECT_EQ(shown.informativeText, Move::informativeText(false, true));
    EXPECT_EQ(shown.defaultButton, Move::kMoveButton);
    EXPECT_EQ(shown.alternateButton, Move::kDoNotMoveButton);
    EXPECT_TRUE(shown.alternateIsEscape);
    EXPECT_TRUE(shown.showsSuppressionButton);
    // Declining without the box stores nothing, so the next run asks again.
    EXPECT_FALSE(defaults.boolForKey(Move::kSuppressKey));

    alert.answer(Alert::AlternateReturn, true);
    EXPECT_EQ(Move::run(executable, defaults, alert, false), Move::Outcome::Declined);
    EXPECT_EQ(alert.shown.size(), 2U) << "asked again";
    // A fresh UserDefaults on the same file shows the choice reached the disk.
    EXPECT_TRUE(os::UserDefaults(defaultsFile).boolForKey(Move::kSuppressKey)) << "stored";
    // Once suppressed, run shows no alert at all: the count stays at 2 and the install stays in
    // place.
    EXPECT_EQ(Move::run(executable, defaults, alert, false), Move::Outcome::NotOffered);
    EXPECT_EQ(alert.shown.size(), 2U);
    EXPECT_TRUE(fs::exists(executable));
}

TEST_F(MoveTest, AMoveCopiesTrashesTheOlderCopyRemovesTheOldOneAndRenamesTheExecLines)
{
    const fs::path bundle = Move::downloadsDirectory() / "Kestrin";
    const fs::path executable = install(bundle);
    // A relative symlink inside share checks that the copy keeps links as links.
    fs::create_symlink("images/logo.png", bundle / Move::kShareFolder / "logo-link.png");
    // An older install already at the destination, told apart by its "old" logo.
    install(home() / "Applications" / "Kestrin"); // an older copy
    std::ofstream(home() / "Applications" / "Kestrin" / Move::kShareFolder / "images" / "logo.png") << "old";
    writeEntries(executable);

    alert.answer(Alert::DefaultReturn);
    // DefaultReturn accepts the offer, and the whole move runs: copy, trash the older copy, remove
    // the old folder and rewrite the Exec lines.
    EXPECT_EQ(Move::run(executable, defaults, alert, false), Move::Outcome::Moved);
    const fs::path destination = home() / "Applications" / "Kestrin";
    EXPECT_TRUE(fs::exists(destination / Move::kExecutable));
    EXPECT_EQ(readAll(destination / Move::kShareFolder / "images" / "logo.png"), "png");
    EXPECT_TRUE(fs::is_symlink(destination / Move::kShareFolder / "logo-link.png"));
    EXPECT_EQ(fs::status(destination / Move::kExecutable).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(bundle)) << "the old copy goes";
    // The older copy went to the Trash, with its record.
    const fs::path trash = home() / ".local/share/Trash";
    // The trashed folder keeps its name under files/, and its .trashinfo record holds a Path=
    // line, as in the freedesktop Trash layout.
    EXPECT_EQ(readAll(trash / "files" / "Kestrin" / Move::kShareFolder / "images" / "logo.png"), "old");
    EXPECT_NE(readAll(trash / "info" / "Kestrin.trashinfo").find("Path="), std::string::npos);
    // The URL entry keeps its " %u" argument, while the autostart Exec line has none.
    EXPECT_EQ(execOf(urlSchemeEntry()), (destination / Move::kExecutable).string() + " %u");
    EXPECT_EQ(execOf(autostartEntry()), (destination / Move::kExecutable).string());
    EXPECT_TRUE(log.contains(Move::kMovingLog));
}

TEST_F(MoveTest, AFileThatCannotBeCopiedFailsTheMoveAndKeepsTheOldCopy)
{
    const fs::path bundle = Move::downloadsDirectory() / "Kestrin";
    const fs::path executable = install(bundle);
    // Read as root too: a pipe, which no copy can take.
    ASSERT_EQ(::mkfifo((bundle / Move::kShareFolder / "unreadable").c_str(), 0600), 0);
    writeEntries(executable);
    alert.answer(Alert::DefaultReturn);
    EXPECT_EQ(Move::run(executable, defaults, alert, false), Move::Outcome::Failed);
    // Two alerts are shown: the offer, then the failure message.
    ASSERT_EQ(alert.shown.size(), 2U);
    EXPECT_EQ(alert.shown.back().messageText, Move::kFailedMessage);
    EXPECT_TRUE(fs::exists(executable));
    // A failed copy leaves no partial destination behind, and the entries still point at the old
    // executable.
    EXPECT_FALSE(fs::exists(home() / "Applications" / "Kestrin")) << "no half copy";
    EXPECT_EQ(execOf(urlSchemeEntry()), executable.string() + " %u");
    EXPECT_TRUE(log.contains("ERROR -- Could not copy myself to"));
}

// Every entry of a tree, with a file's contents, relative to `folder`.
std::vector<std::pair<std::string, std::string>> treeOf(const fs::path& folder)
{
    // Folders are recorded as "<folder>". The result is sorted, so comparisons don't depend on the
    // order of iteration.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.emplace_back(entry.path().lexically_relative(folder).string(),
                             entry.is_regular_file() ? readAll(entry.path()) : std::string("<folder>"));
    std::sort(entries.begin(), entries.end());
    return entries;
}

void writeFile(const fs::path& file, const std::string& contents)
{
    // Creates the parent folders, for nested paths such as share/applications/other.desktop.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << contents;
}

TEST_F(MoveTest, OnlyAFolderHoldingTheApplicationAloneIsOffered)
{
    struct Case {
        const char* what;
        const char* otherFile; // relative to the install folder; none: ours alone
        Skip skip;
    };
    const Case cases[] = {
        {"ours alone", nullptr, Skip::None},
        {"another program in bin", "bin/other-tool", Skip::SharedFolder},
        {"another program's share folder", "share/other/data", Skip::SharedFolder},
        {"another program's desktop entry", "share/applications/other.desktop", Skip::SharedFolder},
        {"a file of its own at the top", "history.sqlite", Skip::SharedFolder},
        {"a folder of its own at the top", "lib/python3/site.py", Skip::SharedFolder},
    };
    int n = 0;
    for (const Case& c : cases) {
        // n numbers the folders Kestrin1, Kestrin2 and so on, so each case starts from its own
        // fresh install.
        const fs::path folder = Move::downloadsDirectory() / ("Kestrin" + std::to_string(++n));
        const fs::path executable = install(folder);
        // Every case also gets the installed URL-scheme entry, so that entry alone never counts as
        // foreign; only the extra file changes the answer.
        writeFile(folder / Move::kInstalledUrlSchemeEntry, "[Desktop Entry]\n");
        if (c.otherFile != nullptr)
            writeFile(folder / c.otherFile, "theirs");
        // Any file beyond the application's own, whether in bin, in share, among the desktop
        // entries or at the top, gives SharedFolder.
        EXPECT_EQ(Move::reasonToSkip(executable, defaults), c.skip) << c.what;
    }
    // A linked bin folder may lead anywhere.
    const fs::path linked = Move::downloadsDirectory() / "Linked";
    install(home() / "elsewhere");
    fs::create_directories(linked / Move::kShareFolder);
    // The link's target holds only an install's own files, yet the answer is still SharedFolder.
    fs::create_directory_symlink(home() / "elsewhere" / "bin", linked / "bin");
    EXPECT_EQ(Move::reasonToSkip(linked / Move::kExecutable, defaults), Skip::SharedFolder);
}

// Installed into ~/.local beside other programs, keyrings and data: accepting
// anyway (the offer is not even made) moves and deletes nothing.
TEST_F(MoveTest, APrefixSharedWithOtherProgramsIsNeitherMovedNorDeleted)
{
    const fs::path local = home() / ".local";
    // Puts the application straight into ~/.local, beside the other programs' files written next.
    const fs::path executable = install(local);
    writeFile(local / Move::kInstalledUrlSchemeEntry, "[Desktop Entry]\n");
    writeFile(local / "bin/other-tool", "#!/bin/sh\n");
    writeFile(local / "share/keyrings/login.keyring", "secret");
    writeFile(local / "share/applications/other.desktop", "[Desktop Entry]\n");
    writeFile(local / "lib/other/module.so", "elf");
    // The snapshot includes file contents, so any move, deletion or edit would show up.
    const auto before = treeOf(local);

    alert.answer(Alert::DefaultReturn);
    // Even with Move scripted as the answer, run returns NotOffered and shows no alert.
    EXPECT_EQ(Move::run(executable, defaults, alert, false), Move::Outcome::NotOffered);
    EXPECT_TRUE(alert.shown.empty());
    EXPECT_EQ(treeOf(local), before);
    EXPECT_FALSE(fs::exists(home() / "Applications" / ".local"));
}

// What lands in the folder while the offer is on the screen is not ours: it
// is neither carried along nor deleted, and the folder stays for it.
TEST_F(MoveTest, AMoveTakesOnlyTheInstalledFilesAndLeavesTheRest)
{
    const fs::path bundle = Move::downloadsDirectory() / "Crowded";
    const fs::path executable = install(bundle);
    writeFile(bundle / Move::kInstalledUrlSchemeEntry, "[Desktop Entry]\n");
    // The foreign files appear only while the alert is up, so the folder held the application
    // alone when it was judged.
    alert.whileShown = [&] {
        writeFile(bundle / "bin/other-tool", "theirs");
        writeFile(bundle / "notes.txt", "theirs too");
    };
    alert.answer(Alert::DefaultReturn);
    EXPECT_EQ(Move::run(executable, defaults, alert, false), Move::Outcome::Moved);

    const fs::path destination = home() / "Applications" / "Crowded";
    // Only the installed files, including the installed URL-scheme entry, in the sorted order that
    // treeOf returns.
    const std::vector<std::pair<std::string, std::string>> moved{
        {"bin", "<folder>"},
        {"bin/vorlane-kestrin", "#!/bin/sh\n"},
        {"lib", "<folder>"},
        {"lib/vorlane-kestrin", "<folder>"},
        {"lib/vorlane-kestrin/sound.so", "elf"},
        {"share", "<folder>"},
        {"share/applications", "<folder>"},
        {"share/applications/com.vorlane.kestrin.desktop", "[Desktop Entry]\n"},
        {"share/vorlane-kestrin", "<folder>"},
        {"share/vorlane-kestrin/images", "<folder>"},
        {"share/vorlane-kestrin/images/logo.png", "png"},
    };
    EXPECT_EQ(treeOf(destination), moved);
    const std::vector<std::pair<std::string, std::string>> left{
        {"bin", "<folder>"}, {"bin/other-tool", "theirs"}, {"notes.txt", "theirs too"}};
    // The old folder keeps bin for other-tool and the top-level notes, while all of the
    // application's own files are gone from it.
    EXPECT_EQ(treeOf(bundle), left);
}

// The probe (move-probe, beside this test) as the application unpacked in
// ~/Downloads/Kestrin: it moves itself and starts again from ~/Applications
// once it has ended.
TEST_F(MoveTest, AProbeInDownloadsMovesItselfAndRestartsFromApplicationsAfterItEnded)
{
    // The probe binary is found beside this test's executable through /proc/self/exe.
    const fs::path probe = fs::read_symlink("/proc/self/exe").parent_path() / "move-probe";
    const fs::path bundle = Move::downloadsDirectory() / "Kestrin";
    // The probe is copied in as the executable, so it runs from Downloads/Kestrin/bin.
    const fs::path executable = install(bundle, probe);
    writeEntries(executable);
    const fs::path probeLog = home() / "probe.log";
    // Exit 0 means the probe's run returned Moved. The second start happens after that exit, so
    // the log is polled below.
    ASSERT_EQ(runProbe(executable, probeLog), 0);

    // The second start writes its line once it runs from ~/Applications.
    const fs::path moved = home() / "Applications" / "Kestrin" / Move::kExecutable;
    std::vector<std::string> lines;
    // Reloads the whole log on each call and is done at four lines: start, alert, end, start.
    const auto read = [&] {
        lines.clear();
        std::ifstream in(probeLog);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines.size() >= 4;
    };
    // On timeout the log is printed with the failure.
    ASSERT_TRUE(kestrin::testing::spinUntil(read, 10000)) << readAll(probeLog);
    // The text after the last space of the first line is the Downloads executable.
    EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), executable.string());
    EXPECT_EQ(lines[1], std::string("alert ") + Move::kMessage);
    ASSERT_EQ(lines[2].rfind("end ", 0), 0U);
    ASSERT_EQ(lines[3].rfind("start ", 0), 0U);
    EXPECT_EQ(lines[3].substr(lines[3].rfind(' ') + 1), moved.string());
    // substr(4) skips "end ", and substr(6, ...) skips "start " and stops before the path. For
    // example, "start 123 /p" gives "123".
    const long long ended = std::stoll(lines[2].substr(4));
    const long long restarted = std::stoll(lines[3].substr(6, lines[3].rfind(' ') - 6));
    // Both stamps come from CLOCK_MONOTONIC, so the two processes' values can be compared on one
    // machine.
    EXPECT_GT(restarted, ended) << "the new copy starts only after the old one ended";
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(execOf(urlSchemeEntry()), moved.string() + " %u");
    EXPECT_EQ(execOf(autostartEntry()), moved.string());
    // The restarted probe finds itself in ~/Applications and makes no offer.
    EXPECT_TRUE(kestrin::testing::spinUntil([&] { return !Move::isRunningFrom(moved.parent_path().parent_path()); }, 10000));
    read();
    // Still four lines, so the restarted probe logged no alert.
    EXPECT_EQ(lines.size(), 4U);
}

// A probe in Downloads answers the offer with Move while ~/Applications/Kestrin
// is not an earlier copy that can go to the Trash: another program's or the
// user's files, or a copy of ours where no Trash can be set up (no data
// folder). Nothing moves, the alert says why, and every file stays put.
TEST_F(MoveTest, AProbeReplacesNoDestinationThatIsNotItsOwnOrCannotGoToTheTrash)
{
    const fs::path probe = fs::read_symlink("/proc/self/exe").parent_path() / "move-probe";
    const fs::path destination = home() / "Applications" / "Kestrin";
    struct Case {
        const char* what;
        std::function<void()> prepare; // the destination
        bool noDataFolder; // neither XDG_DATA_HOME nor ~/.local/share
        fs::path kept; // stays with its contents
        std::string why;
    } cases[] = {
        {"the user's notes",
         [&] {
             fs::create_directories(destination);
             std::ofstream(destination / "notes.txt") << "mine";
         },
         false, destination / "notes.txt",
         os::format(Move::kDestinationNotOursText, destination.string())},
        {"an older copy beside another program",
         [&] {
             install(destination);
             std::ofstream(destination / "bin" / "other-tool") << "theirs";
         },
         false, destination / "bin" / "other-tool",
         os::format(Move::kDestinationNotOursText, destination.string())},
        {"an older copy with no data folder for a Trash",
         [&] {
             install(destination);
             std::ofstream(destination / Move::kShareFolder / "images" / "logo.png") << "old";
         },
         true, destination / Move::kShareFolder / "images" / "logo.png",
         os::format(Move::kNotTrashedText, destination.string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case first clears the destination and any files or info folder directly under home,
        // which the final checks require to stay absent.
        fs::remove_all(destination);
        fs::remove_all(home() / "files");
        fs::remove_all(home() / "info");
        c.prepare();
        const std::string before = readAll(c.kept);
        const fs::path bundle = Move::downloadsDirectory() / "Kestrin";
        fs::remove_all(bundle);
        // A fresh probe install each round, since a previous case may leave its copy behind.
        const fs::path executable = install(bundle, probe);
        const fs::path probeLog = home() / "probe-refused.log";
        fs::remove(probeLog);
        const fs::path data = home() / ".local" / "share";
        const fs::path away = home() / ".local" / "share-away";
        // In the no-data-folder case, ~/.local/share is renamed away and XDG_DATA_HOME is dropped
        // from the probe's environment. The folder is restored as soon as the probe exits, so
        // later cases see it.
        if (c.noDataFolder)
            fs::rename(data, away);
        const int status = runProbe(executable, probeLog, !c.noDataFolder);
        if (c.noDataFolder)
            fs::rename(away, data);
        // The probe exits 3 when run did not return Moved.
        EXPECT_EQ(status, 3) << "not moved\n" << readAll(probeLog);

        // The kept file must read the same before and after.
        EXPECT_EQ(readAll(c.kept), before);
        EXPECT_TRUE(fs::exists(executable)) << "the running copy stays";
        EXPECT_FALSE(fs::exists(home() / "files")) << "nothing lands beside the Trash";
        EXPECT_FALSE(fs::exists(home() / "info"));
        const std::string noted = readAll(probeLog);
        // The probe logs the informative text on the next line only for alerts without an
        // alternate button, so this matches the failure alert and its reason together.
        EXPECT_NE(noted.find(std::string("alert ") + Move::kFailedMessage + "\ninformative " + c.why), std::string::npos)
            << noted;
    }
}

} // namespace
