#pragma once

#include <string>

#include <QRect>

#include "os/base/Value.h"

// What the task panel and the upload window ask of the application (its
// delegate), which implements this; these windows never link the shell.
// Main thread only.
class SharingHost {
public:
    // StatusIconState values these windows set.
    static constexpr unsigned kStatusNormal = 0;
    static constexpr unsigned kStatusProgress = 3;
    static constexpr unsigned kStatusError = 4;
    static constexpr unsigned kStatusUploading = 5;

    virtual ~SharingHost() = default;

    // The status item's icon state (a StatusIconState).
    virtual void setStatus(unsigned status) = 0;
    // Fetches the project list again; "reloadProjects" follows when it has come.
    virtual void loadProjects(bool showNotice) = 0;
    // The project list with the public entry first, and without it.
    virtual const os::Value::Array& projects() const = 0;
    virtual const os::Value::Array& projectsWithoutPublic() const = 0;
    // The notice under the status item, opening `url` when clicked.
    virtual void showNotificationTitle(const std::string& title, const std::string& text,
                                       const std::string& url) = 0;
    virtual void putStringToPasteboard(const std::string& text) = 0;
    // Shows the task panel again.
    virtual void presentTaskController() = 0;
    // The status pop-up under the status item, and its dismissal.
    virtual void showStatusPopUp(const std::string& title, const std::string& url, unsigned status,
                                 double progress) = 0;
    virtual void dismissStatusPopUp() = 0;
    // An upload's progress (0 to 1) from its start (seconds since the
    // reference date) in the pop-up under the status item.
    virtual void showUploadProgress(float progress, double startTime) = 0;
    // The status item's place on the screen (global, null when unknown): the
    // task panel hangs below it.
    virtual QRect statusItemAnchor() const = 0;
};
