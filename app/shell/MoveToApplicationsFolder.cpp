/*
 * Offers at start-up to move the install folder into ~/Applications, and carries the move out.
 * `moveToApplicationsFolderIfNecessary` reads /proc/self/exe and hands it to `run`. `run` first
 * asks `reasonToSkip` about suppression, location, the installation's shape, a build tree, a
 * shared prefix and writability, and only then shows the alert. On acceptance it replaces only an
 * earlier copy of this application, copies the installed entries and repoints desktop entries. It
 * then removes the old installation unless its volume is read-only, and can start a detached shell
 * that relaunches the new copy once this process has ended.
 */
#include "app/shell/MoveToApplicationsFolder.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>
#include <QString>

#include "app/preferences/Preferences.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/Alert.h"
#include "os/desktop/LoginItemList.h"

// Passed to posix_spawn so that the shell inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Move = ApplicationsFolderMove;

std::string localized(const char* key)
{
    return os::Bundle::main().localizedString(key);
}

fs::path homeDirectory()
{
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives "/", so the first Applications folder becomes "/Applications".
    return home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/");
}

// Resolves links in the existing part of the path and falls back to the path as given on error;
// lexical normalization then removes "." and "..", so the component comparisons in isWithin see
// one form.
fs::path normal(const fs::path& path)
{
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    return (error ? path : canonical).lexically_normal();
}

bool isWritable(const fs::path& path)
{
    return ::access(path.c_str(), W_OK) == 0;
}

// Runs `line` with /bin/sh in a session of its own, so that what it leaves in
// the background outlives this process; waits for the shell itself.
bool runShellDetached(const std::string& line)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session keeps the relaunch loop that the shell puts in the background from being tied
    // to this process's session.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const char* arguments[] = {"sh", "-c", line.c_str(), nullptr};
    pid_t shell = 0;
    const int error =
        posix_spawn(&shell, "/bin/sh", nullptr, &attributes, const_cast<char* const*>(arguments), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return false;
    int status = 0;
    // The wait is short, because the line ends with "&" and the shell exits once the loop is in
    // the background; waitpid is retried only when a signal interrupts it.
    while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    // True only for a normal exit with status 0; a failed spawn or a shell ended by a signal gives
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether `relative` is one of the folders that lead to an installed entry.
bool leadsToAnInstalledEntry(const fs::path& relative)
{
    // For the entry "share/applications/<entry>.desktop", both "share/applications" and "share"
    // count; the walk ends when parent_path yields an empty path.
    for (const fs::path& entry : Move::installedEntries())
        for (fs::path folder = entry.parent_path(); !folder.empty(); folder = folder.parent_path())
            if (folder == relative)
                return true;
    return false;
}

bool holdsOnlyInstalledEntries(const fs::path& bundle, const fs::path& relative)
{
    std::error_code error;
    fs::directory_iterator entry(bundle / relative, error);
    // Each child must be an installed entry itself, or a real directory (not a link) that leads to
    // one and passes the same check recursively. A missing folder or an iteration error makes the
    // result false. For example, ~/.local holding share/fonts fails, because "share/fonts" leads
    // to no entry.
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        const fs::path inner = relative / entry->path().filename();
        const std::vector<fs::path> installed = Move::installedEntries();
        if (std::find(installed.begin(), installed.end(), inner) != installed.end())
            continue;
        // A linked folder may lead anywhere.
        if (!leadsToAnInstalledEntry(inner) || !entry->is_directory(error) || entry->is_symlink(error) ||
            !holdsOnlyInstalledEntries(bundle, inner))
            return false;
    }
    return !error;
}

// Copies the installed entries of `bundle` that exist to `destination`;
// removes the destination again when one fails.
os::Result<void> copyInstallation(const fs::path& bundle, const fs::path& destination)
{
    // Once a step fails, the remaining entries are skipped. Absent entries, such as a missing
    // module folder, are skipped too; symlink_status counts a link as present even when its target
    // is gone.
    os::Result<void> copied = os::files::createDirectory(destination, true, 0755);
    for (const fs::path& entry : Move::installedEntries()) {
        std::error_code error;
        if (!copied || !fs::exists(fs::symlink_status(bundle / entry, error)))
            continue;
        copied = os::files::createDirectory((destination / entry).parent_path(), true, 0755);
        if (copied)
            copied = os::files::copy(bundle / entry, destination / entry);
    }
    // In run, any earlier destination has already gone to the Trash before this call, so this
    // removes only what the copy made.
    if (!copied)
        (void)os::files::removeRecursively(destination);
    return copied;
}

// Removes the installed entries of `bundle`, then the folders that led to
// them and the bundle itself where they are left empty; whatever else is in
// them stays.
os::Result<void> removeInstallation(const fs::path& bundle)
{
    std::vector<fs::path> folders;
    for (const fs::path& entry : Move::installedEntries()) {
        // Stops at the first entry that cannot be removed and returns its error; the entries
        // removed before it stay removed.
        if (os::Result<void> removed = os::files::removeRecursively(bundle / entry); !removed)
            return removed;
        for (fs::path folder = entry.parent_path(); !folder.empty(); folder = folder.parent_path())
            folders.push_back(folder);
    }
    // Deepest first.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const fs::path& folder : folders)
        ::rmdir((bundle / folder).c_str());
    ::rmdir(bundle.c_str());
    return {};
}

// `why`, when given, is the alert's informative text.
Move::Outcome failed(os::desktop::Alert& alert, const std::string& why = {})
{
    // Shows the failure alert modally and always yields Failed, so that callers can return it
    // directly.
    os::desktop::AlertContent content;
    content.messageText = localized(Move::kFailedMessage);
    content.informativeText = why;
    alert.runModal(content);
    return Move::Outcome::Failed;
}

// Whether `trashed` lies in the files folder of a trash: the one in the
// user's data folder, or a volume's own (".Trash-<uid>", ".Trash/<uid>").
bool isInATrash(const fs::path& trashed)
{
    // Examples: ~/.local/share/Trash/files/x is compared through the normalized data folder,
    // /media/d/.Trash-1000/files/x is matched by its folder name, and /media/d/.Trash/1000/files/x
    // by the uid folder under ".Trash".
    const fs::path files = trashed.parent_path();
    if (files.filename() != "files")
        return false;
    const fs::path trash = files.parent_path();
    const std::string uid = std::to_string(::getuid());
    return normal(trash) == normal(os::files::dataDirectory() / "Trash") ||
           trash.filename() == ".Trash-" + uid ||
           (trash.filename() == uid && trash.parent_path().filename() == ".Trash");
}

} // namespace

std::optional<Move::Installation> ApplicationsFolderMove::installationOf(const fs::path& executable)
{
    const fs::path exe = executable.lexically_normal();
    // Example: …/kestrin/bin/<executable> gives the bundle …/kestrin, but only if …/kestrin also
    // holds the share folder as a directory.
    if (exe.filename() != fs::path(kExecutable).filename() || exe.parent_path().filename() != "bin")
        return std::nullopt;
    const fs::path bundle = exe.parent_path().parent_path();
    std::error_code error;
    if (!fs::is_directory(bundle / kShareFolder, error))
        return std::nullopt;
    // The executable is rebuilt from the bundle rather than copied from the argument, so it is
    // always in lexically normal form.
    return Installation{bundle, bundle / kExecutable};
}

std::vector<fs::path> ApplicationsFolderMove::installedEntries()
{
    return {kExecutable, kShareFolder, kModuleFolder, kInstalledUrlSchemeEntry};
}

bool ApplicationsFolderMove::holdsTheApplicationAlone(const fs::path& bundle)
{
    return holdsOnlyInstalledEntries(bundle, {});
}

std::vector<fs::path> ApplicationsFolderMove::applicationsDirectories()
{
    // The first folder is where moves go; "/opt" serves only to recognize an install that already
    // lives there.
    return {homeDirectory() / kApplicationsComponent, "/opt"};
}

fs::path ApplicationsFolderMove::destinationFor(const fs::path& bundle)
{
    // A trailing separator leaves an empty file name, so the parent is taken: "/srv/tools/" gives
    // ~/Applications/tools.
    fs::path name = bundle.lexically_normal();
    if (name.filename().empty())
        name = name.parent_path();
    return applicationsDirectories().front() / name.filename();
}

// Every non-empty component of `folder` must equal the component at the same place in `path`:
// "/opt/x/bin" is within "/opt", but "/optx" is not.
bool ApplicationsFolderMove::isWithin(const fs::path& path, const fs::path& folder)
{
    const fs::path inner = normal(path);
    const fs::path outer = normal(folder);
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) // a trailing separator
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

bool ApplicationsFolderMove::needsAuthorization(const fs::path& destination)
{
    std::error_code error;
    // An existing destination is replaced, so both it and the folder that holds it must be
    // writable.
    if (fs::exists(destination, error))
        return !isWritable(destination) || !isWritable(destination.parent_path());
    fs::path folder = destination.parent_path();
    // Climbs to the nearest ancestor that exists; for example, a missing ~/Applications leads to a
    // check of the home folder. The loop ends at "/", whose parent is itself.
    while (!folder.empty() && !fs::exists(folder, error) && folder != folder.parent_path())
        folder = folder.parent_path();
    return !isWritable(folder);
}

Move::Skip ApplicationsFolderMove::reasonToSkip(const fs::path& executable, const os::UserDefaults& defaults)
{
    // The checks run in this order, and the first one that matches is the reason returned.
    if (defaults.boolForKey(kSuppressKey))
        return Skip::Suppressed;
    // The folder two levels above the executable, whether or not it is an
    // install folder.
    const fs::path bundle = executable.lexically_normal().parent_path().parent_path();
    for (const fs::path& applications : applicationsDirectories())
        if (isWithin(bundle, applications))
            return Skip::InApplicationsFolder;
    // A component named "Applications" anywhere in the path, for example
    // /mnt/Applications/kestrin, also counts as already being in an Applications folder.
    for (const fs::path& component : normal(bundle))
        if (component == kApplicationsComponent)
            return Skip::ApplicationsComponent;
    // The package manager's prefixes are the package manager's.
    if (isWithin(bundle, "/usr"))
        return Skip::SystemPrefix;
    if (!installationOf(executable))
        return Skip::NotInstalled;
    std::error_code error;
    if (fs::exists(bundle / kBuildTreeMarker, error))
        return Skip::BuildTree;
    if (!holdsTheApplicationAlone(bundle))
        return Skip::SharedFolder;
    if (needsAuthorization(destinationFor(bundle)))
        return Skip::NeedsAuthorization;
    return Skip::None;
}

// When both flags are set, only the administrator note is added.
std::string ApplicationsFolderMove::informativeText(bool needsAuthorization, bool inDownloads)
{
    std::string text = localized(kInformative);
    if (needsAuthorization)
        text += " " + localized(kAuthorizationNote);
    else if (inDownloads)
        text += " " + localized(kDownloadsNote);
    return text;
}

fs::path ApplicationsFolderMove::downloadsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
}

std::string ApplicationsFolderMove::quotedForShell(const std::string& path)
{
    // Example: it's becomes 'it'\''s', since a single quote cannot appear inside single quotes and
    // is closed, escaped and reopened.
    std::string quoted = "'";
    for (const char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// For pid 4242, the loop checks every 0.1 s whether 4242 still exists (kill -0 sends no signal)
// and then replaces the shell with the quoted executable. The trailing "&" lets runShellDetached's
// shell exit at once.
std::string ApplicationsFolderMove::relaunchLine(pid_t pid, const fs::path& executable)
{
    // POSIX sh: ">/dev/null 2>&1" for the ">&/dev/null" of other shells; no
    // quarantine attribute to remove on this platform.
    return os::format("(while /bin/kill -0 %d >/dev/null 2>&1; do /bin/sleep 0.1; done; exec %@) &",
                      static_cast<int>(pid), quotedForShell(executable.string()));
}

bool ApplicationsFolderMove::isReadOnlyVolume(const fs::path& path)
{
    struct statvfs volume {};
    // If statvfs fails, the volume counts as writable.
    return ::statvfs(path.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
}

bool ApplicationsFolderMove::isRunningFrom(const fs::path& folder)
{
    std::error_code error;
    // Scans only the numeric /proc entries, which are the processes; any exe link that cannot be
    // read is skipped.
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string name = process->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable; // another user's process, or one that has just ended
        const fs::path executable = fs::read_symlink(process->path() / "exe", unreadable);
        if (!unreadable && isWithin(executable, folder))
            return true;
    }
    return false;
}

void ApplicationsFolderMove::rewriteDesktopEntries(const fs::path& oldBundle, const fs::path& newBundle)
{
    // Maps an absolute program inside oldBundle to the same relative place in newBundle, for
    // example old/bin/x to new/bin/x. Relative paths, oldBundle itself and paths outside it (a
    // relative path starting with "..") give nullopt.
    const auto moved = [&](const fs::path& program) -> std::optional<fs::path> {
        // Lexically: the old copy may be gone already.
        const fs::path relative = program.lexically_normal().lexically_relative(oldBundle.lexically_normal());
        if (!program.is_absolute() || relative.empty() || *relative.begin() == "..")
            return std::nullopt;
        return newBundle / relative;
    };
    // Checks the URL-scheme entry in the user's applications data folder and every .desktop file
    // in the autostart folder; missing files are skipped below.
    std::vector<fs::path> entries{
        fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString()) / "applications" /
        kUrlSchemeEntry};
    std::error_code error;
    const fs::path autostart = os::desktop::XdgAutostartList::defaultFolder();
    for (fs::directory_iterator entry(autostart, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().extension() == ".desktop")
            entries.push_back(entry->path());
    for (const fs::path& entry : entries) {
        if (!fs::exists(entry, error))
            continue;
        // A file that cannot be updated is only logged; the move goes on.
        if (const os::Result<bool> rewritten = os::desktop::XdgAutostartList::rewriteProgramOfExec(entry, moved); !rewritten)
            os::log("WARNING -- Could not update '" + entry.string() + "': " + rewritten.error().localizedDescription());
    }
}

Move::Outcome ApplicationsFolderMove::run(const fs::path& executable, os::UserDefaults& defaults,
                                          os::desktop::Alert& alert, bool relaunch)
{
    // With any skip reason, no alert is shown.
    if (reasonToSkip(executable, defaults) != Skip::None)
        return Outcome::NotOffered;
    // reasonToSkip returns None only after installationOf has found an installation, so the
    // optional holds a value.
    const Installation installation = *installationOf(executable);
    const fs::path& bundle = installation.bundle;
    // Checked before anything is copied, on the folder that holds the bundle.
    const bool readOnly = isReadOnlyVolume(bundle.parent_path());
    const fs::path destination = destinationFor(bundle);

    os::desktop::AlertContent content;
    content.messageText = localized(kMessage);
    content.informativeText = informativeText(false, isWithin(bundle, downloadsDirectory()));
    content.defaultButton = localized(kMoveButton);
    content.alternateButton = localized(kDoNotMoveButton);
    content.alternateIsEscape = true;
    content.showsSuppressionButton = true;
    content.suppressionButtonTitle = localized(kSuppressionTitle);
    // The alternate button or Escape both decline; the suppression choice is stored and
    // synchronized only in that case.
    if (alert.runModal(content) != os::desktop::Alert::DefaultReturn) {
        if (alert.suppressionButtonChecked()) {
            defaults.setBool(kSuppressKey, true);
            defaults.synchronize();
        }
        return Outcome::Declined;
    }
    os::log(kMovingLog);

    std::error_code error;
    // symlink_status sees a link named like the destination as the link itself, not as its target.
    if (fs::exists(fs::symlink_status(destination, error))) {
        // Only an earlier copy of this application is replaced: a folder of
        // the same name with anything else in it (another program, the
        // user's own files) or a link to elsewhere stays as it is.
        if (fs::is_symlink(fs::symlink_status(destination, error)) || !holdsTheApplicationAlone(destination)) {
            os::log(os::format(kDestinationNotOursLog, destination.string()));
            return failed(alert, os::format(localized(kDestinationNotOursText), destination.string()));
        }
        // The caller exits on AlreadyRunning, so the copy that is already running stays the only
        // one.
        if (isRunningFrom(destination)) {
            os::log(kSwitchingLog);
            return Outcome::AlreadyRunning;
        }
        // The earlier copy goes to the Trash rather than being deleted; if that fails, nothing is
        // copied.
        if (!trashPath(destination))
            return failed(alert, os::format(localized(kNotTrashedText), destination.string()));
    }
    os::Result<void> copied = os::files::createDirectory(destination.parent_path(), true, 0755);
    if (copied)
        copied = copyInstallation(bundle, destination);
    if (!copied) {
        os::log(os::format(kCopyFailedLog, bundle.string(), destination.string(), copied.error().localizedDescription()));
        os::log(os::format(kCopyMyselfFailedLog, destination.string()));
        return failed(alert);
    }

    // The Exec lines point at the new copy whether or not the old one is removed below.
    rewriteDesktopEntries(bundle, destination);
    // A read-only volume (a mounted image, a CD) keeps its copy.
    if (!readOnly) {
        // After a failed removal the bundle may be partly emptied; it goes to the Trash only if
        // what is left still holds nothing but this application.
        if (const os::Result<void> removed = removeInstallation(bundle); !removed) {
            os::log(os::format(kDeleteFailedLog, bundle.string(), removed.error().localizedDescription()));
            // The folder goes to the Trash only while nothing but ours is in it.
            if (!holdsTheApplicationAlone(bundle) || !trashPath(bundle))
                os::log(kDeleteAfterMoveFailedLog);
        }
    }
    // The pid is this process's, so the new copy starts only after this one has exited. A failed
    // start is only logged, and the result is still Moved.
    if (relaunch && !runShellDetached(relaunchLine(::getpid(), destination / kExecutable)))
        os::log("WARNING -- Could not start the moved copy");
    return Outcome::Moved;
}

bool trashPath(const fs::path& path)
{
    // Without the user's data folder there is no Trash to set up (and Qt would
    // put the files elsewhere under the home folder): they stay where they are.
    // Whatever did not land in a trash's files folder is put back.
    std::error_code error;
    QString inTrash;
    // Qt reports the place where the file landed in inTrash; it is checked below, because the move
    // alone does not prove that the file is in a trash.
    if (fs::is_directory(os::files::dataDirectory(), error) &&
        QFile::moveToTrash(QString::fromStdString(path.string()), &inTrash)) {
        const fs::path trashed = inTrash.toStdString();
        if (isInATrash(trashed))
            return true;
        // Moves the file back to its old place; if that fails, the error is logged and the file
        // stays where Qt put it.
        fs::rename(trashed, path, error);
        if (error)
            os::log(os::format("ERROR -- Could not put '%@' back from '%@'", path.string(), trashed.string()));
    }
    // Reached both when the move to the Trash is refused and when the file did not land in a
    // trash's files folder.
    os::log(os::format(ApplicationsFolderMove::kTrashFailedLog, path.string()));
    return false;
}

void moveToApplicationsFolderIfNecessary()
{
    std::error_code error;
    // A link that cannot be read means no offer is made.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return;
    switch (ApplicationsFolderMove::run(executable, Preferences::store(), os::desktop::Alert::shared(), true)) {
    case ApplicationsFolderMove::Outcome::Moved:
    // _exit skips atexit handlers and static destructors; fflush(nullptr) first writes out every
    // open C output stream, so that buffered output is not lost.
    case ApplicationsFolderMove::Outcome::AlreadyRunning:
        // The kits' threads are running: end without running destructors.
        std::fflush(nullptr);
        ::_exit(0);
    case ApplicationsFolderMove::Outcome::NotOffered:
    case ApplicationsFolderMove::Outcome::Declined:
    case ApplicationsFolderMove::Outcome::Failed:
        break;
    }
}
