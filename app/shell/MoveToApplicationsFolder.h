#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "os/desktop/SoundModule.h"

namespace os {
class UserDefaults;
}
namespace os::desktop {
class Alert;
}

// Start-up's offer to move the installation into the user's Applications
// folder. Ends the process with status 0 after a move (the new copy starts
// once this process has gone) or when a copy already runs from there;
// returns when nothing is done or the user declines.
void moveToApplicationsFolderIfNecessary();
// Moves `path` to the Trash's own folder; false (logged) when it cannot, the
// path then staying where it is.
bool trashPath(const std::filesystem::path& path);

// The pieces of the move. The "bundle" of this platform is the install
// folder: the prefix that holds bin/vorlane-kestrin and share/vorlane-kestrin/.
// The Applications folders are ~/Applications and /opt; the destination is
// ~/Applications/<the bundle's folder name> (a copy into /opt would need
// administrator rights, which the move never asks for).
class ApplicationsFolderMove {
public:
    static constexpr const char* kSuppressKey = "moveToApplicationsFolderAlertSuppress";
    static constexpr const char* kMessage = "Move to Applications folder?";
    static constexpr const char* kInformative = "I can move myself to the Applications folder if you'd like.";
    static constexpr const char* kAuthorizationNote = "Note that this will require an administrator password.";
    static constexpr const char* kDownloadsNote = "This will keep your Downloads folder uncluttered.";
    static constexpr const char* kMoveButton = "Move to Applications Folder";
    static constexpr const char* kDoNotMoveButton = "Do Not Move";
    static constexpr const char* kSuppressionTitle = "Do not show this message again";
    static constexpr const char* kFailedMessage = "Could not move to Applications folder";
    static constexpr const char* kMovingLog = "INFO -- Moving myself to the Applications folder";
    static constexpr const char* kSwitchingLog = "INFO -- Switching to an already running version";
    static constexpr const char* kCopyFailedLog = "ERROR -- Could not copy '%@' to '%@' (%@)";
    static constexpr const char* kCopyMyselfFailedLog = "ERROR -- Could not copy myself to %@";
    static constexpr const char* kDeleteFailedLog = "WARNING -- Could not delete '%@': %@";
    static constexpr const char* kDeleteAfterMoveFailedLog =
        "WARNING -- Could not delete application after moving it to Applications folder";
    static constexpr const char* kTrashFailedLog = "ERROR -- Could not trash '%@'";
    // Why a move did not happen, in the failure alert.
    static constexpr const char* kDestinationNotOursLog = "ERROR -- Not replacing '%@': it holds more than this application";
    static constexpr const char* kDestinationNotOursText =
        "%@ already exists and holds more than this application, so it was left as it is. Nothing was moved.";
    static constexpr const char* kNotTrashedText =
        "The earlier copy in %@ could not be moved to the Trash, so it was left as it is. Nothing was moved.";
    static constexpr const char* kApplicationsComponent = "Applications";
    // The install folder's parts and the user's URL-scheme entry.
    static constexpr const char* kExecutable = "bin/vorlane-kestrin";
    static constexpr const char* kShareFolder = "share/vorlane-kestrin";
    // The modules loaded when first needed (the sounds'); an install without
    // them is still one.
    static constexpr const char* kModuleFolder = os::desktop::kModuleFolder;
    static constexpr const char* kUrlSchemeEntry = "com.vorlane.kestrin.desktop";
    static constexpr const char* kInstalledUrlSchemeEntry = "share/applications/com.vorlane.kestrin.desktop";
    static constexpr const char* kBuildTreeMarker = "CMakeCache.txt";

    struct Installation {
        std::filesystem::path bundle;     // the install folder
        std::filesystem::path executable; // bundle / bin/vorlane-kestrin
    };
    // Why no offer is made; None: it is.
    enum class Skip {
        None,
        Suppressed,
        InApplicationsFolder,
        ApplicationsComponent,
        SystemPrefix,
        NotInstalled, // no install folder around the executable
        BuildTree,
        SharedFolder, // the folder holds other programs' files too
        NeedsAuthorization,
    };
    enum class Outcome { NotOffered, Declined, Failed, Moved, AlreadyRunning };

    ApplicationsFolderMove() = delete;

    // The install folder of `executable`, when it lies at bin/vorlane-kestrin
    // of a folder that also holds share/vorlane-kestrin.
    static std::optional<Installation> installationOf(const std::filesystem::path& executable);
    // What an installation consists of, relative to its folder: the
    // executable, the share folder and the URL-scheme entry.
    static std::vector<std::filesystem::path> installedEntries();
    // Whether `bundle` holds nothing but installed entries and the folders
    // leading to them: a shared prefix such as ~/.local is not ours to move.
    static bool holdsTheApplicationAlone(const std::filesystem::path& bundle);
    static std::vector<std::filesystem::path> applicationsDirectories();
    static std::filesystem::path destinationFor(const std::filesystem::path& bundle);
    // Whether `path` is `folder` or lies inside it, compared by components.
    static bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder);
    // The destination's folder (or its nearest existing parent) or the
    // destination itself is not writable.
    static bool needsAuthorization(const std::filesystem::path& destination);
    static Skip reasonToSkip(const std::filesystem::path& executable, const os::UserDefaults& defaults);
    // The alert's informative text.
    static std::string informativeText(bool needsAuthorization, bool inDownloads);
    // The user's download folder.
    static std::filesystem::path downloadsDirectory();
    // A path for the shell: in single quotes, each "'" as '\''.
    static std::string quotedForShell(const std::string& path);
    // The background shell line that starts `executable` once process `pid`
    // has ended.
    static std::string relaunchLine(pid_t pid, const std::filesystem::path& executable);
    static bool isReadOnlyVolume(const std::filesystem::path& path);
    // Whether a process of the user runs an executable inside `folder`.
    static bool isRunningFrom(const std::filesystem::path& folder);
    // Points the Exec of the user's URL-scheme entry and of our autostart
    // entries that start a program of `oldBundle` at the same program in
    // `newBundle`.
    static void rewriteDesktopEntries(const std::filesystem::path& oldBundle, const std::filesystem::path& newBundle);

    // The whole offer for the executable: asks, copies, removes the old copy
    // and, with `relaunch`, starts the new one once this process has ended.
    // Does not exit.
    static Outcome run(const std::filesystem::path& executable, os::UserDefaults& defaults, os::desktop::Alert& alert,
                       bool relaunch);
};
