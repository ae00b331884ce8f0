#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class BBXInternalReport;

// The crash kit's directory tree under the user's caches folder:
//
//   com.blackbox.data/<namespace>/          root (namespace: the bundle identifier, "/" as "_")
//     v3/active/<execution identifier>/     one report directory per launch
//     v3/pending/                           reserved, only ever emptied
//     v3/processing/                        reports being symbolicated and packaged
//     v3/prepared/                          packages waiting for upload
//     v3/launchmarker                       present until a launch reaches its main queue
//     sendable                              sign of an older layout
//
// "com.blackbox.data" is private to the user (0700): reports carry the
// user's e-mail, logs and memory contents. Failures are logged and answered
// as false or null.
class BBXFileManager {
public:
    static constexpr const char* kDataDirectoryName = "com.blackbox.data";
    static constexpr const char* kStructureDirectoryName = "v3";
    static constexpr const char* kActiveDirectoryName = "active";
    static constexpr const char* kPendingDirectoryName = "pending";
    static constexpr const char* kProcessingDirectoryName = "processing";
    static constexpr const char* kPreparedDirectoryName = "prepared";
    static constexpr const char* kLaunchMarkerName = "launchmarker";
    static constexpr const char* kLegacyMarkerName = "sendable";

    // Root under os::files::cachesDirectory() for this application's bundle.
    BBXFileManager();
    // Root under `dataDirectory` (the folder standing for "com.blackbox.data").
    BBXFileManager(const std::string& dataDirectory, const std::string& pathNamespace);

    const std::string& rootPath() const { return rootPath_; }
    const std::string& pathNamespace() const { return pathNamespace_; }
    std::string structurePath() const;
    std::string activePath() const;
    std::string pendingPath() const;
    std::string processingPath() const;
    std::string preparedPath() const;
    std::string launchMarkerPath() const;

    // Creates active, processing and prepared (false at the first failure),
    // then removes the packages a killed launch left unfinished: both halves
    // below.
    bool prepareForNewLaunch();
    // Creates active, which the launch's own report needs at once.
    bool prepareActivePath();
    // Creates processing and prepared, then removes the unfinished packages:
    // only the work that moves earlier reports on needs them.
    bool prepareReportingPaths();
    // Removes the dot-named (unfinished) packages in prepared.
    void removeUnfinishedPackages();
    // Creates active/<identifier>; its path, or nullopt.
    std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& identifier);
    // Removes the root when it holds the older layout's marker.
    void removeLegacyDirectories();
    bool hasLegacyDirectories() const;

    bool createDirectoryAtPath(const std::string& path);
    bool removeItemAtPath(const std::string& path);
    bool removeContentsOfDirectoryAtPath(const std::string& path);
    // Moves under the same name into `directory`; the new path or nullopt.
    std::optional<std::string> moveItemAtPath(const std::string& path, const std::string& directory);
    bool moveItemsFromDirectory(const std::string& from, const std::string& to);
    // Entries not beginning with ".": full path and extension (without the dot).
    // Only regular files and folders, never through a symbolic link: a folder
    // that is a link gives no calls, and links, FIFOs, sockets and devices
    // among the entries are logged and left alone.
    void enumerateFilesInDirectory(const std::string& directory,
                                   const std::function<void(const std::string& path, const std::string& extension)>&
                                       block) const;
    std::vector<std::string> contentsOfDirectory(const std::string& directory) const;
    std::vector<std::string> activePathContents() const { return contentsOfDirectory(activePath()); }
    std::vector<std::string> processingPathContents() const { return contentsOfDirectory(processingPath()); }
    std::vector<std::string> preparedPathContents() const { return contentsOfDirectory(preparedPath()); }
    std::optional<std::uint64_t> fileSizeAtPath(const std::string& path) const;
    bool fileExistsAtPath(const std::string& path) const;

    bool removeContentsOfProcessingPath() { return removeContentsOfDirectoryAtPath(processingPath()); }
    bool removeContentsOfPendingPath() { return removeContentsOfDirectoryAtPath(pendingPath()); }
    bool removeContentsOfAllPaths();
    bool movePendingToProcessing() { return moveItemsFromDirectory(pendingPath(), processingPath()); }
    bool moveProcessingContentsToPrepared() { return moveItemsFromDirectory(processingPath(), preparedPath()); }
    void enumerateReportsInProcessingDirectoryUsingBlock(
        const std::function<void(const BBXInternalReport& report, const std::string& path)>& block) const;

    // The launch marker: created empty (write-only, truncated, 0644).
    bool createLaunchMarker();
    bool launchMarkerExists() const;
    bool removeLaunchMarker();

private:
    std::string dataDirectory_;
    std::string pathNamespace_;
    std::string rootPath_;
};
