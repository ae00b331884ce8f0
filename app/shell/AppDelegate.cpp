#include "app/shell/AppDelegate.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include <QAction>
#include <QDateTime>
#include <QProcess>
#include <QUrl>
#include <QLocale>

#include "app/preferences/Preferences.h"
#include "app/service/UploadPreparation.h"
#include "app/service/VLAPI.h"
#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/CognitoCredentialsProvider.h"
#include "app/shell/HandOverFolder.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/Strings.h"
#include "os/base/UserDefaults.h"
#include "os/base/DispatchQueue.h"
#include "os/desktop/Alert.h"
#include "os/desktop/AppearanceMonitor.h"
#include "os/desktop/FrontApplicationMonitor.h"
#include "os/desktop/ReachabilityMonitor.h"
#include "os/desktop/UrlEventSource.h"

namespace {

AppDelegate* sharedDelegate = nullptr;

constexpr const char* kFirstRunTitle = "Hi there!";
// Kinds of notice of the status pop-up (they decide its colour and how long
// it stays).
constexpr unsigned kPlainNotice = 0;
constexpr unsigned kFirstRunNotice = 5;

constexpr const char* kBrowserOpener = "xdg-open";

// What "Url event" shows in place of a sign-in link's access token.
constexpr const char* kTokenPlaceholder = "<token>";

// A URL as the log may show it: in a sign-in link everything after the name's
// "@" (all of it without one) is the access token, written as "<token>".
std::string urlForLog(const std::string& url)
{
    const std::size_t scheme = os::lowercased(url).find(AppDelegate::kAuthScheme);
    if (scheme == std::string::npos)
        return url;
    const std::size_t rest = scheme + std::string_view(AppDelegate::kAuthScheme).size();
    const std::size_t at = url.find('@', rest);
    const std::size_t token = at == std::string::npos ? rest : at + 1;
    if (token >= url.size())
        return url;
    return url.substr(0, token) + kTokenPlaceholder;
}

// Whether `url` begins with `scheme` ("name://"); a scheme's case does not count.
bool hasScheme(const std::string& url, std::string_view scheme)
{
    return url.size() >= scheme.size() && os::lowercased(std::string_view(url).substr(0, scheme.size())) == scheme;
}

// The user's browser through xdg-open. It may run as long as the browser
// it starts, and it is left running when the application ends.
void openInBrowser(const std::string& url, std::function<void()> failed)
{
    auto* opener = new QProcess;
    opener->setProgram(kBrowserOpener);
    opener->setArguments({QString::fromStdString(url)});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    auto failedOnce = std::make_shared<std::function<void()>>(std::move(failed));
    const auto fail = [failedOnce](const std::string& why) {
        os::log(os::format("Web page not opened: %@ %@", std::string(kBrowserOpener), why));
        if (*failedOnce)
            std::exchange(*failedOnce, nullptr)();
    };
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, fail](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        fail("could not be started");
        opener->deleteLater();
    });
    QObject::connect(opener, &QProcess::finished, opener, [opener, fail](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0)
            fail(os::format("ended with status %@", std::to_string(code)));
        opener->deleteLater();
    });
    opener->start();
}

template <class Function, class... Args>
void callIfSet(const Function& function, Args&&... args)
{
    if (function)
        function(std::forward<Args>(args)...);
}

} // namespace

AppDelegate::AppDelegate(DesktopServices desktop, AppComponents components, DeploymentConfiguration configuration)
    : desktop_(desktop), components_(std::move(components)), configuration_(std::move(configuration))
{
    if (!components_.setAPIKey)
        components_.setAPIKey = [](const std::optional<std::string>& key) { VLAPI::sharedAPI().setAPIKey(key); };
    if (!components_.setUpCloudCredentials)
        components_.setUpCloudCredentials = setUpCloudCredentials;
    if (!components_.openUrl)
        components_.openUrl = openInBrowser;
    // The service no longer knows the signed-in user: whatever was uploading
    // has failed.
    tokenExpiredObserver_ = os::NotificationCenter::defaultCenter().addObserver(
        VLAPI::kTokenExpiredNotification, nullptr, nullptr, [this](const os::Notification&) {
            os::log("The service refused the stored token");
            setStatus(kStatusError);
        });
    sharedDelegate = this;
}

AppDelegate::~AppDelegate()
{
    // Open editors call back into the delegate: none may outlive it.
    for (const QPointer<DrawControllerNew>& editor : drawControllers_)
        delete editor.data();
    for (const QPointer<DrawControllerNew>& editor : earlierEditors_)
        delete editor.data();
    delete assignWindowController_.data();
    if (desktop_.urlEvents != nullptr)
        desktop_.urlEvents->setUrlHandler(nullptr);
    if (sharedDelegate == this)
        sharedDelegate = nullptr;
}

AppDelegate* AppDelegate::shared()
{
    return sharedDelegate;
}

void AppDelegate::applicationWillFinishLaunching()
{
    startingUp_ = true;
    registerApp();
}

void AppDelegate::registerApp()
{
    if (desktop_.urlEvents != nullptr)
        desktop_.urlEvents->setUrlHandler([this](const std::string& url) {
            // A hand-over needs the task panel, a sign-in the service client:
            // neither exists before start-up has finished. While a sign-in
            // question is up, the URLs that come wait for its answer.
            if (startingUp_ || askingAboutSignIn_)
                heldUrls_.push_back(url);
            else
                getUrl(url);
        });
}

void AppDelegate::applicationDidFinishLaunching(const os::Notification& notification)
{
    callIfSet(components_.setUpCloudCredentials, configuration_);                              // 1
    Preferences::store().registerDefaults({{kCrashOnExceptionsKey, true}});                     // 2
    os::log(os::format("Startup notification: %@",                                             // 3
                       notification.name + " " + os::Value(notification.userInfo).description()));
    // The crash kit's handlers are in before the status item: a crash while
    // the icon is still on its way is reported too.
    callIfSet(components_.startKits);                                                          // 4
    callIfSet(components_.prepareStatusItem);                                                  // 5
    // The icon needs none of what follows: it shows first.
    if (components_.whenStatusItemShows)
        components_.whenStatusItemShows([this] { finishLaunching(); });
    else
        finishLaunching();
}

void AppDelegate::finishLaunching()
{
    callIfSet(components_.setUpHistoryStore, std::string(kHistoryStoreName));                  // 6
    keepUploadLeftovers(); // pictures of a run that ended mid-upload
    projects_.clear();                                                                         // 7
    callIfSet(components_.instantiateControllers);                                             // 8
    if (std::optional<std::string> token = Preferences::token(); token != std::string())       // 9
        components_.setAPIKey(token);
    setupAppFrontSwitchedHandler();                                                            // 10
    callIfSet(components_.moveToApplicationsFolderIfNecessary);                                // 11
    if (desktop_.reachability != nullptr) {                                                    // 12
        desktop_.reachability->startMonitoring();
        desktop_.reachability->setReachabilityStatusChangeBlock(
            [this](os::desktop::ReachabilityStatus status) { reachabilityChanged(status); });
    }
    callIfSet(components_.copySketchPlugin);                                                   // 13
    callIfSet(components_.prepareShortcutRecorder);
    if (desktop_.appearance != nullptr)                                                        // 14
        desktop_.appearance->start([this] { darkModeChanged(); });
    callIfSet(components_.saveShortcutDefaults);                                               // 15
    loadProjects(false);                                                                       // 16
    Preferences::runAtStartup();                                                               // 17
    if (Preferences::firstRun())                                                               // 18
        callIfSet(components_.showStatusPopUp, std::string(kFirstRunTitle), std::string(), kFirstRunNotice, 0.0);
    prepareFirstScreenshot();
    // Held until the queue is empty, so one that comes while another is
    // handled still waits its turn.
    while (!heldUrls_.empty()) {
        const std::string url = std::move(heldUrls_.front());
        heldUrls_.pop_front();
        getUrl(url);
    }
    startingUp_ = false;
}

void AppDelegate::applicationWillTerminate()
{
    if (desktop_.reachability != nullptr)
        desktop_.reachability->stopMonitoring();
    keepUnfinishedSends();
}

void AppDelegate::getUrl(const std::string& url)
{
    os::log(os::format("Url event: %@", urlForLog(url)));
    // The kind is the scheme's, at the start: a sign-in's text inside another
    // URL signs nobody in.
    if (hasScheme(url, kAuthScheme))
        handleSignIn(url.substr(std::string_view(kAuthScheme).size()));
    else if (hasScheme(url, kHandOverScheme))
        handleHandOver(url.substr(std::string_view(kHandOverScheme).size()));
}

void AppDelegate::handleSignIn(const std::string& rest)
{
    // "<name>@<token>" after the scheme; anything after a second "@" is
    // ignored. Without both a name and a token there is nothing to sign in with.
    const std::size_t at = rest.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == rest.size() || rest[at + 1] == '@') {
        os::log("Sign-in URL ignored: it needs a name and a token as name@token");
        return;
    }
    const std::string name = rest.substr(0, at);
    const std::string token = rest.substr(at + 1, rest.find('@', at + 1) - (at + 1));
    // Any web page can open such a link: it is the answer to a sign-in only
    // while one the user started waits for it, and otherwise signs in no one
    // unless the user says so.
    if (signInWaiting_) {
        signInWaiting_ = false;
        stopMagicTimer();
    } else if (!confirmSignIn(name)) {
        os::log("Sign-in URL declined");
        return;
    }
    components_.setAPIKey(token);
    Preferences::setToken(token);
    Preferences::setName(name);
}

bool AppDelegate::confirmSignIn(const std::string& name)
{
    const os::Bundle& bundle = os::Bundle::main();
    os::desktop::AlertContent content;
    content.messageText = os::format(bundle.localizedString(kSignInQuestion), name);
    const std::optional<std::string> current = Preferences::token() ? Preferences::name() : std::nullopt;
    content.informativeText = current ? os::format(bundle.localizedString(kSignInSignedInNow), *current)
                                      : bundle.localizedString(kSignInSignedOutNow);
    content.defaultButton = bundle.localizedString(kSignInNo);
    content.alternateButton = bundle.localizedString(kSignInYes);
    askingAboutSignIn_ = true;
    const bool yes = os::desktop::Alert::shared().runModal(content) == os::desktop::Alert::AlternateReturn;
    askingAboutSignIn_ = false;
    // Start-up handles what it holds itself; afterwards the URLs that came
    // during the question are handled here, in order.
    if (!startingUp_) {
        os::DispatchQueue::main().async([this, alive = std::weak_ptr<int>(lifetime_)] {
            if (alive.expired())
                return;
            while (!heldUrls_.empty() && !startingUp_ && !askingAboutSignIn_) {
                const std::string url = std::move(heldUrls_.front());
                heldUrls_.pop_front();
                getUrl(url);
            }
        });
    }
    return yes;
}

void AppDelegate::handleHandOver(const std::string& path)
{
    // What follows the scheme is a path as it stands, not percent-decoded.
    // Only our own hand-over files are read, and only they are deleted afterwards.
    artboards_ = nullptr;
    os::Result<std::filesystem::path> file = HandOverFolder::acceptedFile(path);
    if (!file) {
        os::log(os::format("Hand-over refused for %@: %@", path, file.error().localizedDescription()));
        return;
    }

    // Whatever the file holds, it goes: say what was wrong with it first.
    if (os::Result<os::Value::Data> bytes = os::files::readFile(*file, {.maxBytes = kMaximumHandOverBytes}); !bytes) {
        os::log(os::format("Hand-over file %@ not read: %@", file->string(), bytes.error().localizedDescription()));
    } else if (os::Result<os::Value> list = os::Value::fromPropertyList(*bytes); !list) {
        os::log(os::format("Hand-over file %@ is no property list: %@", file->string(),
                           list.error().localizedDescription()));
    } else if (const os::Value& artboards = (*list)[kArtboardsKey]; !list->isDictionary() || !artboards.isArray()) {
        os::log(os::format("Hand-over file %@ holds no \"%@\" list", file->string(), std::string(kArtboardsKey)));
    } else {
        artboards_ = artboards;
    }
    if (const os::Value::Array* items = artboards_.asArray())
        statusItemDidDropFiles(*items, Preferences::token().has_value(), true);
    ::unlink(file->c_str()); // a failure changes nothing for the user
}

void AppDelegate::setupAppFrontSwitchedHandler()
{
    if (desktop_.frontApplication == nullptr || !desktop_.frontApplication->start([this] { appFrontSwitched(); }))
        os::log("Could not install event handler");
}

void AppDelegate::appFrontSwitched()
{
    const os::desktop::FrontApplication front = desktop_.frontApplication->activeApplication();
    const os::Value description = os::Value::dictionary(
        {{"NSApplicationName", front.name}, {"NSApplicationBundleIdentifier", front.identifier}});
    os::log(os::format("Application switched: %@", description));
    currentApplicationName_ = front.name;
    isInPhotosop_ = front.identifier == kPhotoshopIdentifier;
}

void AppDelegate::darkModeChanged()
{
    os::log("Dark mode changed");
    setActive(active_);
}

void AppDelegate::changeAutoUpload(QAction& sender)
{
    sender.setCheckable(true);
    sender.setChecked(!sender.isChecked());
    Preferences::setDropAutoUpload(sender.isChecked());
}

std::string AppDelegate::generateTaskName() const
{
    const auto now = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(os::Date::now().timeIntervalSince1970() * 1000.0));
    return os::format("Untitled_%@", QLocale().toString(now.date(), QLocale::ShortFormat).toStdString());
}

void AppDelegate::setStatus(unsigned status)
{
    status_ = status;
    ++statusChanges_;
    callIfSet(components_.setStatusIcon, status);
}

void AppDelegate::setActive(bool active)
{
    active_ = active;
    callIfSet(components_.setActiveIcon, active);
}

void AppDelegate::logout()
{
    Preferences::clear();
    // Else the signed-out user's requests would still carry the old "authid".
    components_.setAPIKey(std::nullopt);
    projects_.clear();
    projectsWithoutPublic_.clear();
    // The next user's signed-out screenshots must not go into this one's project.
    temporaryProjectId_.clear();
}

const std::optional<std::string>& AppDelegate::apiKey() const
{
    return VLAPI::sharedAPI().getAPIKey();
}

void AppDelegate::setUpCloudCredentials(const DeploymentConfiguration& configuration)
{
    auto cloudConfiguration = std::make_shared<cloud::CloudServiceConfiguration>();
    cloudConfiguration->region = DeploymentConfiguration::kRegion;
    cloudConfiguration->s3Endpoint = configuration.s3Endpoint;
    cloudConfiguration->bucket = configuration.s3Bucket;
    cloudConfiguration->credentialsProvider = std::make_shared<cloud::CognitoCredentialsProvider>(
        configuration.cognitoEndpoint, configuration.cognitoIdentityPoolId);
    cloud::CloudServiceConfiguration::setDefaultConfiguration(std::move(cloudConfiguration));
}

void AppDelegate::showNotificationTitle(const std::string& title, const std::string& /*text*/,
                                        const std::string& url)
{
    callIfSet(components_.showStatusPopUp, title, url, kPlainNotice, 0.0);
}

void AppDelegate::showStatusPopUp(const std::string& title, const std::string& url, unsigned status,
                                  double progress)
{
    callIfSet(components_.showStatusPopUp, title, url, status, progress);
}

void AppDelegate::dismissStatusPopUp()
{
    callIfSet(components_.dismissStatusPopUp);
}

void AppDelegate::showUploadProgress(float progress, double startTime)
{
    callIfSet(components_.showUploadProgress, progress, startTime);
}

QRect AppDelegate::statusItemAnchor() const
{
    return components_.statusItemAnchor ? components_.statusItemAnchor() : QRect();
}

void AppDelegate::reachabilityChanged(os::desktop::ReachabilityStatus status)
{
    const os::desktop::ReachabilityMedium medium = desktop_.reachability != nullptr
                                                       ? desktop_.reachability->networkReachabilityMedium()
                                                       : os::desktop::ReachabilityMedium::Unknown;
    os::log(os::format("Reachability: %@", os::desktop::reachabilityDescription(status, medium)));
    setStatus(status == os::desktop::ReachabilityStatus::NotReachable ? kStatusOffline : kStatusNormal);
}
