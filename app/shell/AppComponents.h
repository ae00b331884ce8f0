#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QRect>

#include "os/base/Value.h"

struct DeploymentConfiguration;

// The operations the application delegate calls on components that other
// parts of the application own. Each component plugs itself in with one line
// in main() (`components.startKits = [] { ... };`); an operation left empty
// is skipped, except where a default is noted. Every one is called on the main
// thread.
struct AppComponents {
    // Start-up, step 1: the default service configuration of the S3 uploads,
    // with Cognito credentials of the configuration's identity pool. Defaults
    // to exactly that.
    std::function<void(const DeploymentConfiguration&)> setUpCloudCredentials;
    // Step 4: the kit platform with the crash kit and the analytics kit. It
    // comes before the status item, so that a crash from here on is reported.
    std::function<void()> startKits;
    // Step 5: the status item exists from here on. It comes first after the
    // start-up notice and the kits (steps 1-4): the icon in the tray is what a
    // person waits for.
    std::function<void()> prepareStatusItem;
    // Calls `then` once the status item's icon shows in the tray (or, where it
    // never shows, after a while); the rest of start-up (steps 6 on) runs
    // there. Left empty, the rest runs at once.
    std::function<void(std::function<void()> then)> whenStatusItemShows;
    // Step 6: the upload-history store of that name.
    std::function<void(const std::string& storeName)> setUpHistoryStore;
    // Step 8: the preferences, preview and action controllers.
    std::function<void()> instantiateControllers;
    // Step 9 and sign-in URLs: the service client's API key; null signs out.
    // Defaults to VLAPI::sharedAPI().setAPIKey.
    std::function<void(const std::optional<std::string>& key)> setAPIKey;
    // Step 11; may end the process.
    std::function<void()> moveToApplicationsFolderIfNecessary;
    // Step 13.
    std::function<void()> copySketchPlugin;
    std::function<void()> prepareShortcutRecorder;
    // Step 15: stores the default hot keys where none are stored.
    std::function<void()> saveShortcutDefaults;
    // Step 16. Replaces the delegate's own loadProjects (tests).
    std::function<void(bool showNotice)> loadProjects;
    // Step 18: the status pop-up under the status item.
    std::function<void(const std::string& title, const std::string& url, unsigned status, double progress)>
        showStatusPopUp;

    // Takes the status pop-up away.
    std::function<void()> dismissStatusPopUp;
    // The status item's place on the screen (null while unknown): the task
    // panel hangs below it.
    std::function<QRect()> statusItemAnchor;

    // The status item's icon state (a StatusIconState) and its highlight.
    std::function<void(unsigned status)> setStatusIcon;
    std::function<void(bool active)> setActiveIcon;
    // Rebuilds the Projects menu from the delegate's project list.
    std::function<void()> updateProjectMenu;
    // An upload's progress (0 to 1) in the status pop-up, from its start in
    // seconds since the reference date.
    std::function<void(float progress, double startTime)> showUploadProgress;
    // Opens a web page in the user's browser (the sign-in page); `failed` is
    // called on the main thread when it could not be opened. Defaults to
    // xdg-open, which fails when it cannot be started or ends with an error.
    std::function<void(const std::string& url, std::function<void()> failed)> openUrl;
    // Replaces the delegate's road for dropped or handed-over items (tests).
    std::function<void(const os::Value::Array& items, bool selection, bool fromSketch)> statusItemDidDropFiles;

    // The entry points' hooks (AppDelegateEntryPoints.cpp); an empty one is
    // logged as missing.
    // Shows the action window, which holds the task panel, in front and key
    // with the application active.
    std::function<void()> showActionWindow;
    // The task panel (taskController): files handed in, the first one the
    // attachment; close after a cancelled screenshot; take a screenshot.
    std::function<void(const os::Value::Array& files)> setTaskFiles;
    std::function<void(bool autoClose)> setTaskAutoClose;
    std::function<void()> doTaskScreenshot;
    // Replace the delegate's upload roads (tests). Items are image data or
    // file path strings; no points is an empty array.
    std::function<void(const os::Value::Array& items, const os::Value::Array& points, bool disableComments,
                       bool skipRetinaCheck)>
        uploadFastToTemp;
    std::function<void(const os::Value::Array& items, bool disableComments)> uploadToTemp;
};
