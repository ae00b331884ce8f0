#pragma once

#include <functional>
#include <optional>
#include <string>

#include "os/base/Value.h"

struct DeploymentConfiguration;

// The operations the application delegate calls on components that other
// parts of the application own. Each component plugs itself in with one line
// in main() (`components.startKits = [] { ... };`); an operation left empty
// is skipped, except where a default is noted. Every one is called on the main
// thread.
struct AppComponents {
    // Start-up, step 1: the default service configuration of the S3 uploads,
    // with Cognito credentials of the configuration's identity pool.
    std::function<void(const DeploymentConfiguration&)> setUpCloudCredentials;
    // Step 4: the kit platform with the crash kit and the analytics kit.
    std::function<void()> startKits;
    // Step 5: the status item exists from here on.
    std::function<void()> prepareStatusItem;
    // Step 6: the upload-history store of that name.
    std::function<void(const std::string& storeName)> setUpHistoryStore;
    // Step 8: the preferences, preview and action controllers.
    std::function<void()> instantiateControllers;
    // Step 9 and sign-in URLs: the service client's API key; null signs out.
    // Defaults to recording the key in AppDelegate::apiKey().
    std::function<void(const std::optional<std::string>& key)> setAPIKey;
    // Step 11; may end the process.
    std::function<void()> moveToApplicationsFolderIfNecessary;
    // Step 13.
    std::function<void()> copySketchPlugin;
    std::function<void()> prepareShortcutRecorder;
    // Step 15: stores the default hot keys where none are stored.
    std::function<void()> saveShortcutDefaults;
    // Step 16.
    std::function<void(bool showNotice)> loadProjects;
    // Step 18: the status pop-up under the status item.
    std::function<void(const std::string& title, const std::string& url, unsigned status, double progress)>
        showStatusPopUp;

    // The status item's icon state (a StatusIconState) and its highlight.
    std::function<void(unsigned status)> setStatusIcon;
    std::function<void(bool active)> setActiveIcon;
    // The upload road for dropped or handed-over items (file path strings or
    // image data).
    std::function<void(const os::Value::Array& items, bool selection, bool fromSketch)> statusItemDidDropFiles;
    // The fast upload of a screenshot: image data values and UploadPoint
    // dictionaries (set by the upload road).
    std::function<void(const os::Value::Array& images, const os::Value::Array& points, bool disableComments,
                       bool skipRetinaCheck)>
        uploadFastToTemp;
};
