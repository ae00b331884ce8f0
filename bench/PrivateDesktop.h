#pragma once

// A private X desktop for the benchmarks that run the real application: Xvfb
// of a given size with its own display number and authority cookie, openbox,
// trayer and a busy picture on the root window, and the processes a bench
// starts on it (each in a process group of its own, ended with the bench).
// Everything it writes is in one folder under the temporary directory,
// removed at the end.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include "bench/BusyDesktop.h"
#include "bench/OffscreenQtMain.h"
#include "os/desktop/XcbConnection.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using os::desktop::reply;

// The screen counts as settled after this long without damage.
constexpr auto kSettle = 400ms;
// What a press may take at most before the bench gives up on it.
constexpr auto kPressTimeOut = 20s;
constexpr auto kStartTimeOut = 30s;

inline std::atomic<bool> interrupted{false};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void checkInterrupted()
{
    if (interrupted.load())
        throw Failure("interrupted");
}

inline double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

inline std::string tailOf(const fs::path& file, std::size_t bytes = 2000)
{
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Polls `done` every few milliseconds until it holds; a Failure saying
// `what` (and the end of `log`) when `timeOut` passes first.
inline void waitFor(const std::function<bool()>& done, Clock::duration timeOut, const std::string& what,
             const fs::path& log = {})
{
    const auto deadline = Clock::now() + timeOut;
    while (!done()) {
        checkInterrupted();
        if (Clock::now() > deadline)
            throw Failure(what + " (waited " + std::to_string(static_cast<int>(milliseconds(timeOut) / 1000)) + " s)" +
                          (log.empty() ? std::string() : "; the end of its output:\n" + tailOf(log)));
        std::this_thread::sleep_for(5ms);
    }
}

// A child process in a process group of its own, killed by the kernel should
// the bench die first; its output goes to `log`. Ending it (the destructor)
// sends SIGTERM to its group, then SIGKILL when it has not gone in time.
class Child {
public:
    Child(std::string name, std::vector<std::string> arguments, const std::vector<std::string>& environment,
          const fs::path& log, int fdAsThree = -1)
        : name_(std::move(name)), log_(log)
    {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables = environment;
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(output);
            throw Failure("cannot start " + name_ + ": " + std::strerror(errno));
        }
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::setpgid(0, 0);
            if (fdAsThree == 3)
                ::fcntl(3, F_SETFD, 0);
            else if (fdAsThree >= 0)
                ::dup2(fdAsThree, 3);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(output, 1);
            ::dup2(output, 2);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(output);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Whether it still runs. Its exit is only looked at, not collected, until
    // stop(): the process group stays its own meanwhile.
    bool running()
    {
        if (exited_)
            return false;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
            exited_ = true;
            code_ = info.si_code;
            status_ = info.si_status;
        }
        return !exited_;
    }
    std::string exitDescription() const
    {
        if (code_ == CLD_EXITED)
            return "exited with status " + std::to_string(status_);
        return std::string("was killed by ") + ::strsignal(status_);
    }
    // Fails, with the end of its output, unless it still runs.
    void checkRunning()
    {
        if (!running())
            throw Failure(name_ + " " + exitDescription() + "; the end of its output:\n" + tailOf(log_));
    }

    void stop(Clock::duration grace = 5s)
    {
        if (reaped_)
            return;
        if (running()) {
            ::kill(-pid_, SIGTERM);
            const auto deadline = Clock::now() + grace;
            while (running() && Clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            if (running())
                std::fprintf(stderr, "bench: %s did not end on SIGTERM; killing it\n", name_.c_str());
        }
        // The group is still this child's (its leader is not yet collected):
        // whatever it started ends with it.
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }

private:
    std::string name_;
    fs::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    bool reaped_ = false;
    int code_ = 0;
    int status_ = 0;
};

// The folder of the run: the X authority file, the logs and the
// application's HOME. Removed at the end.
class Folder {
public:
    explicit Folder(const char* name)
    {
        std::string pattern = (fs::temp_directory_path() / (std::string("kestrin-") + name + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw Failure(std::string("cannot make a temporary folder: ") + std::strerror(errno));
        path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// This process's environment without what the session sets itself.
inline std::vector<std::string> inheritedEnvironment()
{
    static const char* const kReplaced[] = {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=",
                                            "QT_QPA_FONTDIR=", "HOME=", "XDG_", "TMPDIR=", "VORLANE_",
                                            "SettingsEndpoint=", "ConfigureEndpoint=", "TallyEndpoint=",
                                            "BlackboxReportsEndpoint=", "BlackboxBetaEndpoint="};
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        if (std::none_of(std::begin(kReplaced), std::end(kReplaced),
                         [&](const char* prefix) { return text.starts_with(prefix); }))
            variables.push_back(text);
    }
    return variables;
}

// The private desktop: Xvfb with its own display number and authority
// cookie, openbox, trayer, the busy picture on the root window; a control
// connection for queries, input and the floor, and a watching connection
// that only receives the screen's damage, so that each event is stamped as
// it arrives.
class Desktop {
public:
    Desktop(const char* benchName, int width, int height) : folder_(benchName), width_(width), height_(height)
    {
        startServer();
        control_.connection = connect();
        watch_.connection = connect();
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(control_)).data;
        if (screen_->width_in_pixels != width_ || screen_->height_in_pixels != height_ || screen_->root_depth != 24)
            throw Failure("Xvfb's screen is not " + geometry() + "x24");
        watchDamage();
        paintRootWindow();
        startWindowManagerAndTray();
        symbols_ = xcb_key_symbols_alloc(control_);
    }
    ~Desktop()
    {
        if (symbols_ != nullptr)
            xcb_key_symbols_free(symbols_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const fs::path& folder() const { return folder_.path(); }
    int width() const { return width_; }
    int height() const { return height_; }
    std::string geometry() const { return std::to_string(width_) + "x" + std::to_string(height_); }
    xcb_connection_t* control() const { return control_; }
    const xcb_screen_t* screen() const { return screen_; }

    // The environment of a program on this desktop.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> variables = inheritedEnvironment();
        variables.push_back("DISPLAY=" + display_);
        variables.push_back("XAUTHORITY=" + (folder() / "Xauthority").string());
        return variables;
    }

    // The time each damage event of the screen arrived, since the last call.
    std::vector<Clock::time_point> damageSince(std::chrono::milliseconds wait)
    {
        checkInterrupted();
        std::vector<Clock::time_point> arrivals;
        pollfd descriptor{xcb_get_file_descriptor(watch_), POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(wait.count()));
        const Clock::time_point now = Clock::now();
        if (ready < 0 && errno != EINTR)
            throw Failure(std::string("poll: ") + std::strerror(errno));
        while (xcb_generic_event_t* event = xcb_poll_for_event(watch_)) {
            if ((event->response_type & 0x7f) == damageEvent_)
                arrivals.push_back(now);
            std::free(event);
        }
        if (xcb_connection_has_error(watch_))
            throw Failure("the X server closed the connection");
        return arrivals;
    }

    // Waits until `shown` holds and the screen has had no damage for
    // kSettle; answers the time of its last damage after `start` (none when
    // nothing was damaged). Fails after `timeOut`, saying `what`.
    std::optional<Clock::time_point> settle(Clock::time_point start, const std::function<bool()>& shown,
                                            bool needsDamage, Clock::duration timeOut, const std::string& what)
    {
        std::optional<Clock::time_point> last;
        Clock::time_point checked{};
        for (;;) {
            const Clock::time_point quietSince = last.value_or(start);
            const auto left = quietSince + kSettle - Clock::now();
            const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left), 1ms, 50ms);
            for (Clock::time_point arrival : damageSince(wait))
                if (arrival >= start)
                    last = arrival;
            const Clock::time_point now = Clock::now();
            if (now - last.value_or(start) >= kSettle && (last || !needsDamage) && now - checked >= 50ms) {
                checked = now;
                if (shown())
                    return last;
            }
            if (now - start > timeOut)
                throw Failure(what + " within " + std::to_string(static_cast<int>(milliseconds(timeOut) / 1000)) +
                              " s");
        }
    }

    // Waits for the screen to be quiet (before a press, after a close).
    void waitQuiet(const std::function<bool()>& condition, const std::string& what)
    {
        settle(Clock::now(), condition, false, kPressTimeOut, what);
    }

    // How many viewable top-level windows cover the whole screen.
    int fullScreenWindows() const
    {
        auto tree = reply(xcb_query_tree_reply(control_, xcb_query_tree(control_, screen_->root), nullptr));
        if (!tree)
            throw Failure("cannot list the root window's children");
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_get_geometry_cookie_t> geometries;
        for (int i = 0; i < count; ++i) {
            attributes.push_back(xcb_get_window_attributes(control_, children[i]));
            geometries.push_back(xcb_get_geometry(control_, children[i]));
        }
        int full = 0;
        for (int i = 0; i < count; ++i) {
            auto attribute = reply(xcb_get_window_attributes_reply(control_, attributes[i], nullptr));
            auto geometry = reply(xcb_get_geometry_reply(control_, geometries[i], nullptr));
            if (attribute && geometry && attribute->map_state == XCB_MAP_STATE_VIEWABLE &&
                geometry->width == width_ && geometry->height == height_)
                ++full;
        }
        return full;
    }

    xcb_atom_t atomNamed(const char* name) const { return atom(name); }

    // Whether an icon of process `pid` shows inside the tray.
    bool trayIconOf(pid_t pid) const
    {
        return findInTree(trayWindow_, [&](xcb_window_t window) { return pidOf(window) == pid; }, 16) != XCB_NONE;
    }

    // Presses and releases `keysym` with the modifier keys held, through
    // XTest; answers the moment the key went out.
    Clock::time_point press(std::uint32_t keysym, std::initializer_list<std::uint32_t> modifiers)
    {
        std::vector<xcb_keycode_t> held;
        for (std::uint32_t modifier : modifiers)
            held.push_back(keycodeOf(modifier));
        const xcb_keycode_t key = keycodeOf(keysym);
        for (xcb_keycode_t code : held)
            xcb_test_fake_input(control_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, screen_->root, 0, 0, 0);
        xcb_test_fake_input(control_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, screen_->root, 0, 0, 0);
        xcb_test_fake_input(control_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, screen_->root, 0, 0, 0);
        for (auto code = held.rbegin(); code != held.rend(); ++code)
            xcb_test_fake_input(control_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, screen_->root, 0, 0, 0);
        const Clock::time_point pressed = Clock::now();
        xcb_flush(control_);
        return pressed;
    }

    // Moves the pointer to (x, y), or presses or releases `button` there,
    // through XTest.
    void pointer(std::uint8_t type, std::uint8_t button, int x, int y)
    {
        if (type == XCB_MOTION_NOTIFY)
            xcb_test_fake_input(control_, type, 0, XCB_CURRENT_TIME, screen_->root, static_cast<std::int16_t>(x),
                                static_cast<std::int16_t>(y), 0);
        else
            xcb_test_fake_input(control_, type, button, XCB_CURRENT_TIME, screen_->root, 0, 0, 0);
        xcb_flush(control_);
    }

private:
    xcb_connection_t* connect() const
    {
        static const char kName[] = "MIT-MAGIC-COOKIE-1";
        xcb_auth_info_t auth{static_cast<int>(sizeof kName - 1), const_cast<char*>(kName),
                             static_cast<int>(cookie_.size()), const_cast<char*>(cookie_.data())};
        xcb_connection_t* connection = xcb_connect_to_display_with_auth_info(display_.c_str(), &auth, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            throw Failure("cannot connect to Xvfb on " + display_);
        }
        return connection;
    }

    // An authority file with one cookie for any display of this host (the
    // display number is known only once Xvfb runs).
    void writeAuthority()
    {
        cookie_.resize(16);
        if (::getrandom(cookie_.data(), cookie_.size(), 0) != static_cast<ssize_t>(cookie_.size()))
            throw Failure("no random bytes for the X cookie");
        std::string entry;
        const auto field = [&](const std::string& bytes) {
            entry.push_back(static_cast<char>(bytes.size() >> 8));
            entry.push_back(static_cast<char>(bytes.size() & 0xff));
            entry += bytes;
        };
        entry += "\xff\xff"; // FamilyWild
        field("");
        field("");
        field("MIT-MAGIC-COOKIE-1");
        field(cookie_);
        std::ofstream(folder() / "Xauthority", std::ios::binary) << entry;
        fs::permissions(folder() / "Xauthority", fs::perms::owner_read | fs::perms::owner_write);
    }

    void startServer()
    {
        writeAuthority();
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            throw Failure("pipe failed");
        try {
            server_ = std::make_unique<Child>(
                "Xvfb",
                std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", geometry() + "x24", "-nolisten",
                                         "tcp", "-noreset", "-auth", (folder() / "Xauthority").string()},
                inheritedEnvironment(), folder() / "xvfb.log", pipe[1]);
        } catch (...) {
            ::close(pipe[0]);
            ::close(pipe[1]);
            throw;
        }
        ::close(pipe[1]);
        std::string number;
        const auto deadline = Clock::now() + 10s;
        while (number.find('\n') == std::string::npos) {
            pollfd descriptor{pipe[0], POLLIN, 0};
            if (::poll(&descriptor, 1, 50) > 0) {
                char buffer[16];
                const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
                if (got <= 0)
                    break;
                number.append(buffer, static_cast<std::size_t>(got));
            }
            if (Clock::now() > deadline || interrupted.load() || !server_->running())
                break;
        }
        ::close(pipe[0]);
        server_->checkRunning();
        if (number.find('\n') == std::string::npos)
            throw Failure("Xvfb did not report its display within 10 s:\n" + tailOf(folder() / "xvfb.log"));
        display_ = ":" + number.substr(0, number.find('\n'));
    }

    void watchDamage()
    {
        auto version = reply(xcb_damage_query_version_reply(watch_, xcb_damage_query_version(watch_, 1, 1), nullptr));
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(watch_, &xcb_damage_id);
        if (!version || extension == nullptr || !extension->present)
            throw Failure("Xvfb has no DAMAGE extension");
        damageEvent_ = static_cast<std::uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(watch_)).data->root;
        const xcb_damage_damage_t damage = xcb_generate_id(watch_);
        if (auto error = reply(xcb_request_check(
                watch_, xcb_damage_create_checked(watch_, damage, root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))))
            throw Failure("cannot watch the screen's damage");
    }

    // The busy desktop as the root window's background.
    void paintRootWindow()
    {
        // The picture is drawn for 4K; other sizes get it scaled.
        QImage picture = bench::busyDesktop(3840, 2160).convertToFormat(QImage::Format_RGB32);
        if (picture.size() != QSize(width_, height_))
            picture = picture.scaled(width_, height_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const xcb_pixmap_t pixmap = xcb_generate_id(control_);
        xcb_create_pixmap(control_, 24, pixmap, screen_->root, width_, height_);
        const xcb_gcontext_t gc = xcb_generate_id(control_);
        xcb_create_gc(control_, gc, pixmap, 0, nullptr);
        constexpr int kRows = 16; // under the core protocol's request size
        for (int top = 0; top < height_; top += kRows) {
            const int rows = std::min(kRows, height_ - top);
            xcb_put_image(control_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(rows), 0,
                          static_cast<std::int16_t>(top), 0, 24,
                          static_cast<std::uint32_t>(rows * picture.bytesPerLine()), picture.constScanLine(top));
        }
        const std::uint32_t background = pixmap;
        xcb_change_window_attributes(control_, screen_->root, XCB_CW_BACK_PIXMAP, &background);
        xcb_clear_area(control_, 0, screen_->root, 0, 0, 0, 0);
        xcb_free_gc(control_, gc);
        xcb_free_pixmap(control_, pixmap);
        auto sync = reply(xcb_get_input_focus_reply(control_, xcb_get_input_focus(control_), nullptr));
        if (!sync)
            throw Failure("the busy desktop did not reach the root window");
    }

    void startWindowManagerAndTray()
    {
        windowManager_ = std::make_unique<Child>("openbox", std::vector<std::string>{"openbox", "--sm-disable"},
                                                 environment(), folder() / "openbox.log");
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        waitFor(
            [&] {
                windowManager_->checkRunning();
                auto answer = reply(xcb_get_property_reply(
                    control_, xcb_get_property(control_, 0, screen_->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
                return answer && xcb_get_property_value_length(answer.get()) == 4;
            },
            10s, "openbox did not start", folder() / "openbox.log");
        waitUntilWindowsAreManaged();
        tray_ = std::make_unique<Child>(
            "trayer",
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "24", "--SetDockType", "true", "--transparent", "false"},
            environment(), folder() / "trayer.log");
        waitFor(
            [&] {
                tray_->checkRunning();
                trayWindow_ = findInTree(screen_->root, [&](xcb_window_t w) { return classOf(w) == "trayer"; });
                return trayWindow_ != XCB_NONE;
            },
            10s, "trayer did not show", folder() / "trayer.log");
    }

    // openbox announces itself before its event loop runs, and a window
    // mapped in between may stay unmapped for good (trayer's panel did). A
    // window of ours, mapped again until openbox frames it, shows that it
    // manages windows.
    void waitUntilWindowsAreManaged()
    {
        const xcb_window_t probe = xcb_generate_id(control_);
        xcb_create_window(control_, XCB_COPY_FROM_PARENT, probe, screen_->root, 0, 0, 20, 20, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        Clock::time_point mapped{};
        try {
            waitFor(
                [&] {
                    windowManager_->checkRunning();
                    if (Clock::now() - mapped > 500ms) {
                        xcb_map_window(control_, probe);
                        mapped = Clock::now();
                    }
                    auto tree = reply(xcb_query_tree_reply(control_, xcb_query_tree(control_, probe), nullptr));
                    return tree && tree->parent != screen_->root;
                },
                10s, "openbox did not manage a window", folder() / "openbox.log");
        } catch (...) {
            xcb_destroy_window(control_, probe);
            throw;
        }
        xcb_destroy_window(control_, probe);
        xcb_flush(control_);
    }

    xcb_atom_t atom(const char* name) const
    {
        auto answer = reply(xcb_intern_atom_reply(
            control_, xcb_intern_atom(control_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        return answer ? answer->atom : XCB_NONE;
    }

    // The class of WM_CLASS (trayer's panel is "panel", "trayer").
    std::string classOf(xcb_window_t window) const
    {
        auto answer = reply(xcb_get_property_reply(
            control_, xcb_get_property(control_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
        if (!answer)
            return {};
        const char* value = static_cast<const char*>(xcb_get_property_value(answer.get()));
        const std::string text(value, static_cast<std::size_t>(xcb_get_property_value_length(answer.get())));
        const std::size_t end = text.find('\0');
        return end == std::string::npos ? std::string() : text.substr(end + 1, text.find('\0', end + 1) - end - 1);
    }

    std::int64_t pidOf(xcb_window_t window) const
    {
        static const xcb_atom_t pidAtom = atom("_NET_WM_PID");
        auto answer = reply(xcb_get_property_reply(
            control_, xcb_get_property(control_, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!answer || xcb_get_property_value_length(answer.get()) != 4)
            return -1;
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(answer.get()));
    }

    // A viewable window at least `minimumWidth` pixels wide in the tree under
    // `top` (itself included) for which `matches` holds.
    xcb_window_t findInTree(xcb_window_t top, const std::function<bool(xcb_window_t)>& matches,
                            int minimumWidth = 0) const
    {
        if (top == XCB_NONE)
            return XCB_NONE;
        std::vector<xcb_window_t> pending{top};
        while (!pending.empty()) {
            const xcb_window_t window = pending.back();
            pending.pop_back();
            auto attributes = reply(
                xcb_get_window_attributes_reply(control_, xcb_get_window_attributes(control_, window), nullptr));
            auto geometry = reply(xcb_get_geometry_reply(control_, xcb_get_geometry(control_, window), nullptr));
            if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (geometry->width >= minimumWidth && matches(window))
                return window;
            auto tree = reply(xcb_query_tree_reply(control_, xcb_query_tree(control_, window), nullptr));
            if (tree)
                pending.insert(pending.end(), xcb_query_tree_children(tree.get()),
                               xcb_query_tree_children(tree.get()) + xcb_query_tree_children_length(tree.get()));
        }
        return XCB_NONE;
    }

    xcb_keycode_t keycodeOf(std::uint32_t keysym) const
    {
        auto codes = reply(xcb_key_symbols_get_keycode(symbols_, keysym));
        if (!codes || codes.get()[0] == XCB_NO_SYMBOL)
            throw Failure("no key for keysym " + std::to_string(keysym));
        return codes.get()[0];
    }

    Folder folder_;
    int width_;
    int height_;
    std::string cookie_;
    std::string display_;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> windowManager_;
    std::unique_ptr<Child> tray_;
    struct Connection {
        xcb_connection_t* connection = nullptr;
        ~Connection()
        {
            if (connection != nullptr)
                xcb_disconnect(connection);
        }
        operator xcb_connection_t*() const { return connection; }
    };
    Connection control_;
    Connection watch_;
    const xcb_screen_t* screen_ = nullptr;
    xcb_key_symbols_t* symbols_ = nullptr;
    std::uint8_t damageEvent_ = 0;
    xcb_window_t trayWindow_ = XCB_NONE;
};

// Total CPU time of process `pid` so far, in clock ticks.
inline long cpuTicksOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
        if (index >= 14) // utime, stime
            ticks += std::stol(field);
    return ticks;
}

// A program with a tray icon started on `screen` with the run's one HOME
// (every server at a closed port on this machine), from the moment of its
// exec. Ending it waits until its windows have gone from the screen.
class TrayProgram {
public:
    TrayProgram(Desktop& screen, std::string name, const std::string& executable) : screen_(screen)
    {
        const fs::path home = screen.folder() / "home";
        for (const char* sub : {".config", ".local/share", ".cache", "run", "tmp"})
            fs::create_directories(home / sub);
        fs::permissions(home, fs::perms::owner_all);
        fs::permissions(home / "run", fs::perms::owner_all);
        defaults_ = home / ".config" / "com.vorlane.kestrin" / "com.vorlane.kestrin.plist";
        log_ = screen.folder() / (name.substr(name.rfind(' ') + 1) + ".log");
        std::vector<std::string> environment = screen.environment();
        for (const auto& [variable, value] : {std::pair<const char*, fs::path>{"HOME", home},
                                              {"XDG_CONFIG_HOME", home / ".config"},
                                              {"XDG_DATA_HOME", home / ".local/share"},
                                              {"XDG_CACHE_HOME", home / ".cache"},
                                              {"XDG_RUNTIME_DIR", home / "run"},
                                              {"TMPDIR", home / "tmp"}})
            environment.push_back(std::string(variable) + "=" + value.string());
        for (const char* variable : {"VORLANE_SERVICE_HOST", "VORLANE_S3_ENDPOINT", "VORLANE_COGNITO_ENDPOINT",
                                     "SettingsEndpoint", "ConfigureEndpoint", "TallyEndpoint",
                                     "BlackboxReportsEndpoint", "BlackboxBetaEndpoint"})
            environment.push_back(std::string(variable) + "=http://127.0.0.1:9");
        environment.emplace_back("QT_QPA_PLATFORM=xcb");
        started_ = Clock::now();
        process_ = std::make_unique<Child>(std::move(name), std::vector<std::string>{executable}, environment, log_);
    }
    virtual ~TrayProgram()
    {
        process_->stop(10s);
        try {
            screen_.waitQuiet([&] { return screen_.fullScreenWindows() == 0; }, "the program's windows stayed");
        } catch (const std::exception&) {
            // The next step reports what is wrong with the desktop.
        }
    }
    TrayProgram(const TrayProgram&) = delete;
    TrayProgram& operator=(const TrayProgram&) = delete;

    Child& process() { return *process_; }
    const fs::path& defaultsFile() const { return defaults_; }

    // The time from the exec to its icon inside the tray, looked for every
    // millisecond.
    Clock::duration waitForTrayIcon()
    {
        const auto deadline = Clock::now() + kStartTimeOut;
        for (;;) {
            checkInterrupted();
            process_->checkRunning();
            if (screen_.trayIconOf(process_->pid()))
                return Clock::now() - started_;
            if (Clock::now() > deadline)
                throw Failure(process_->name() + "'s tray icon did not show (its output: " + log_.string() + ")");
            std::this_thread::sleep_for(1ms);
        }
    }

    // Ready as a person sees it: the tray icon shows, the application's
    // defaults are stored (its hot keys are grabbed as they are stored), and
    // the process has gone idle (at most one clock tick of CPU in 300 ms).
    void waitUntilReady(bool storesDefaults = true)
    {
        waitForTrayIcon();
        if (storesDefaults)
            waitFor(
                [&] {
                    process_->checkRunning();
                    std::ifstream file(defaults_);
                    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                    return text.find("sketch") != std::string::npos;
                },
                kStartTimeOut, process_->name() + " did not store its default hot keys");
        long before = cpuTicksOf(process_->pid());
        waitFor(
            [&] {
                process_->checkRunning();
                std::this_thread::sleep_for(300ms);
                const long now = cpuTicksOf(process_->pid());
                const bool idle = now - before <= 1;
                before = now;
                return idle;
            },
            kStartTimeOut, process_->name() + " did not go idle after start-up");
    }

private:
    Desktop& screen_;
    fs::path defaults_;
    fs::path log_;
    Clock::time_point started_;
    std::unique_ptr<Child> process_;
};

inline double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// The main() of a bench on a private desktop. This process draws the busy
// desktop offscreen, whatever display it was started on; the programs it
// starts get the private display instead. Ctrl-C or SIGTERM ends the step
// under way with an error, so that every process and folder is cleaned up on
// the way out.
inline int runDesktopBenchmarks(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt makes a runtime folder under the temporary directory where none is
    // set: this run's own, removed at the end like everything it writes.
    std::optional<Folder> runtime;
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        runtime.emplace("bench-runtime");
        fs::permissions(runtime->path(), fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    }
    struct sigaction action = {};
    action.sa_handler = [](int) { interrupted.store(true); };
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    return runOffscreenQtBenchmarks(argc, argv);
}

} // namespace bench
