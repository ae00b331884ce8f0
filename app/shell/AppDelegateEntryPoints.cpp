// AppDelegate's entry points besides the editor and the hot keys: the area
// capture, the task panel, files handed in, the Photoshop export and the
// Sketch plug-in.

#include <algorithm>
#include <memory>
#include <system_error>

#include <QByteArray>
#include <QEventLoop>

#include "app/preferences/Preferences.h"
#include "app/shell/AppDelegate.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/desktop/AreaCapture.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/ScriptRunner.h"

namespace {

constexpr const char* kAreaScreenshotLog = "makeSelectedAreaScreenshot";
constexpr const char* kPhotoshopLog = "photoshopHotKeyPressed";
constexpr const char* kNotInPhotoshopLog = "Not in Photoshop, so doing nothing";
constexpr const char* kScriptAnswerLog = "%@ %@";
constexpr const char* kScriptDescriptionLog = "script description: %@";
constexpr const char* kTaskPanelMissingLog = "The task panel is missing: %@ not done";

// The upload roads take no comment points here and no comments.
constexpr bool kDisableComments = true;
constexpr bool kSkipRetinaCheck = false;

bool signedIn()
{
    return Preferences::token().has_value();
}

template <class Hook, class... Args>
void callTaskPanel(const Hook& hook, const char* what, Args&&... args)
{
    if (!hook) {
        os::log(os::format(kTaskPanelMissingLog, what));
        return;
    }
    hook(std::forward<Args>(args)...);
}

// The path the save-for-web export wrote: symbolic links resolved, and the
// spaces of the file name written as "-" (the export's own renaming, which
// does not touch the folders above the file).
std::string exportedFilePath(const std::string& answer)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(answer, error);
    if (error)
        path = answer;
    std::string name = path.filename().string();
    std::replace(name.begin(), name.end(), ' ', '-');
    return (path.parent_path() / name).string();
}

// "version" of the plug-in's manifest as a number; 0 without a readable one.
float manifestVersion(const std::filesystem::path& plugin)
{
    os::Result<os::Value::Data> bytes = os::files::readFile(plugin / AppDelegate::kSketchManifestPath);
    if (!bytes)
        return 0;
    os::Result<os::Value> manifest = os::Value::fromJSON(*bytes);
    if (!manifest || !manifest->isDictionary())
        return 0;
    return static_cast<float>((*manifest)[AppDelegate::kSketchManifestVersionKey].doubleValue());
}

void logIfFailed(const os::Result<void>& result, const char* what)
{
    if (!result)
        os::log(os::format("Sketch plug-in: %@ failed: %@", what, result.error().localizedDescription()));
}

} // namespace

void AppDelegate::makeSelectedAreaScreenshot()
{
    os::log(kAreaScreenshotLog);
    if (desktop_.areaCapture == nullptr) {
        os::log("No area capture on this desktop");
        return;
    }
    // The capture reports from the event loop, which runs here until then.
    // Its report may come after this frame is gone (the application quit
    // while waiting), so it writes into state of its own.
    struct Wait {
        bool done = false;
        std::optional<QByteArray> png;
        QEventLoop* loop = nullptr;
    };
    auto wait = std::make_shared<Wait>();
    desktop_.areaCapture->captureArea([wait](std::optional<QByteArray> png) {
        wait->done = true;
        wait->png = std::move(png);
        if (wait->loop != nullptr)
            wait->loop->quit();
    });
    if (!wait->done) {
        QEventLoop loop;
        wait->loop = &loop;
        loop.exec();
        wait->loop = nullptr;
    }
    // A cancelled capture leaves the pasteboard as it was: what is on it then
    // is not the user's choice, so nothing is read from it.
    if (!wait->done || !wait->png)
        return;
    QByteArray png = os::desktop::Pasteboard::general().dataForType(os::desktop::Pasteboard::kPNGType);
    if (png.isEmpty())
        png = *wait->png; // the pasteboard refused it; the capture has the same picture
    uploadFastToTemp({os::Value(os::Value::Data(png.begin(), png.end()))}, {}, kDisableComments, kSkipRetinaCheck);
}

void AppDelegate::presentTaskController()
{
    callTaskPanel(components_.showActionWindow, "showing the action window");
}

void AppDelegate::onCreateTaskShortcut()
{
    if (signedIn())
        presentTaskController();
}

void AppDelegate::onCreateTaskWithScreenShortcut()
{
    if (!signedIn())
        return;
    presentTaskController();
    callTaskPanel(components_.setTaskAutoClose, "setAutoClose", true);
    callTaskPanel(components_.doTaskScreenshot, "doScreenshot");
}

void AppDelegate::createTaskWithFiles(const os::Value::Array& files)
{
    callTaskPanel(components_.setTaskFiles, "setFiles", files);
    presentTaskController();
}

void AppDelegate::appGotFiles(const os::Value::Array& files)
{
    if (!signedIn())
        return;
    if (files.size() == 1) {
        uploadFastToTemp(files, {}, kDisableComments, kSkipRetinaCheck);
        return;
    }
    uploadToTemp(files, kDisableComments);
}

void AppDelegate::onPhotoshopShortcut()
{
    photoshopHotKeyPressed();
}

void AppDelegate::photoshopHotKeyPressed()
{
    os::log(kPhotoshopLog);
    if (!isInPhotosop_) {
        os::log(kNotInPhotoshopLog);
        return;
    }
    if (desktop_.scripts == nullptr) {
        os::log("No application scripting on this desktop");
        return;
    }
    const os::desktop::ScriptResult process = desktop_.scripts->execute(kPhotoshopProcessScript);
    os::log(os::format(kScriptAnswerLog, process.error, process.stringValue));
    if (process.stringValue.empty())
        return;

    const os::desktop::ScriptResult exported =
        desktop_.scripts->execute(os::format(kPhotoshopExportScript, process.stringValue));
    os::log(os::format(kScriptDescriptionLog, exported.stringValue));
    // No document open, or the export refused: there is no file to upload.
    if (exported.stringValue.empty())
        return;
    appGotFiles({os::Value(exportedFilePath(exported.stringValue))});
}

void AppDelegate::copySketchPlugin()
{
    const os::Bundle& bundle = os::Bundle::main();
    const std::optional<std::filesystem::path> source =
        bundle.pathForResource(kSketchPluginResource, kSketchPluginType);
    if (!source) {
        os::log("Sketch plug-in: the application carries none");
        return;
    }
    copySketchPlugin(*source, os::files::dataDirectory());
}

void AppDelegate::copySketchPlugin(const std::filesystem::path& source,
                                   const std::filesystem::path& applicationSupport)
{
    const std::filesystem::path destination = applicationSupport / kSketchPluginFolder;
    if (os::files::exists(destination)) {
        const float installed = manifestVersion(destination);
        const float carried = manifestVersion(source);
        if (installed >= carried)
            return;
        logIfFailed(os::files::removeRecursively(destination), "removing the installed copy");
        logIfFailed(os::files::copy(source, destination), "copying");
        return;
    }
    // Only the data folder is made: without Sketch's own plug-in folder there
    // is no Sketch to install into.
    logIfFailed(os::files::createDirectory(applicationSupport), "creating the data folder");
    if (os::files::isDirectory(destination.parent_path()))
        logIfFailed(os::files::copy(source, destination), "copying");
}
