// The screenshot hot key as a person sees it, on a whole desktop: a private
// Xvfb at 3840 x 2160 with openbox and trayer and a busy desktop picture on
// the root window, the real application (the built executable with its
// bundle, a private HOME, every server at a closed port on this machine), the
// default area hot key pressed through XTest, and the time from the press to
// the last X damage of the screen once the editor's full-screen window is
// mapped and the screen has been quiet for kSettle (the settle time itself is
// not counted). Escape closes the editor between presses.
//
// Figures, one run:
//  - BM_ScreenGrabFloor: the floor, the least any program can do: a
//    shared-memory GetImage of the whole root window, a full-screen window
//    mapped and the picture put into it with a shared-memory PutImage, its
//    damage awaited the same way.
//  - BM_ManagedWindowFloor: the same into a kept full-screen window that the
//    window manager takes on at each map (as the editor's is), the picture
//    put at its first Expose: the floor of an application's window.
//  - BM_ColdManagedFloor: the managed floor with a new segment each time,
//    made and attached before the grab and given back after it: what the
//    pages of a screen-sized buffer new to both sides add to the floor.
//  - BM_ColdFileManagedFloor: the cold floor with the new segment made as
//    the application makes one: a memory file whose pages get their memory
//    here side by side, read by the server one pixel a page before the grab
//    (mapped many to a fault instead of one a page as the grab writes them).
//  - BM_HotKeyFirstPress: the first press after launch, a fresh application
//    process each iteration (pressed once it shows its tray icon, holds its
//    hot keys and has gone idle, as a person presses it a moment after
//    start-up).
//  - BM_HotKeyAfterIdle: the first press after the application has given
//    back its screen-sized memory, kIdleWait after the last editor closed;
//    besides the floors above, beside the cold file floor taken after an
//    idle while of the same length ("idle_cold_file_floor_ms").
//  - BM_HotKeyLaterPress: later presses of the same process.
// Each hot-key figure carries "median_ms", the median of its samples, and
// "x_floor", "x_managed_floor", "x_cold_floor" and "x_cold_file_floor", that
// median over each floor's median in this run (a sample of each floor follows each press). Medians, not
// the means Google Benchmark prints as the time: on a virtual machine a few
// samples of each figure, the floor's too, take 50-300 ms more (the host
// keeps a core from the X server or the application for that long), and one
// of those would lift a mean of 15 samples past any difference measured.
// The target is at most 1.5 x the managed floor, the first press included;
// it is a figure to read, never checked here.
//
// Run: taskset -c 2-5 build/release/bin/bench_hotkey (Xvfb, openbox, the
// application and the bench share those cores). Every process it starts ends
// with it, and its folder is removed, whichever step fails.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include "bench/PrivateDesktop.h"
#include "os/desktop/SideBySide.h"
#include "os/base/UserDefaults.h"

namespace {

using namespace bench;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// The default of "values.selectedAreaHotkey": Alt+Shift+S (key code 1 with
// the Shift and Option flags, as the application stores it).
constexpr int kDefaultKeyCode = 1;
constexpr std::int64_t kDefaultModifierFlags = 0x20000 | 0x80000;

// Past the application's idle while (30 s after its last editor closed), by
// which its screen-sized memory has been given back.
constexpr auto kIdleWait = 32s;

// The centres of the action bar's Copy and Send buttons once an area covers
// the whole screen (the bar then sits inside the area's bottom right).
constexpr std::pair<int, int> kWholeScreenCopy{3558, 2132};
constexpr std::pair<int, int> kWholeScreenSend{3648, 2132};


// The desktop of the run, made at the first use and torn down at exit. A
// failure to make it is remembered, so every benchmark reports it at once.
Desktop& desktop()
{
    static std::string failure;
    static std::unique_ptr<Desktop> made = [] {
        try {
            return std::make_unique<Desktop>("hotkey-bench", kWidth, kHeight);
        } catch (const std::exception& error) {
            failure = error.what();
            return std::unique_ptr<Desktop>();
        }
    }();
    if (!made)
        throw Failure("no desktop: " + failure);
    return *made;
}


// One run of the application on the desktop, on the run's one HOME, ready
// as a person sees it: its tray icon shows, the default hot keys are stored
// (each is grabbed as it is stored) and it has gone idle.
class Application : public TrayProgram {
public:
    Application() : TrayProgram(desktop(), "the application", KESTRIN_APP_EXECUTABLE)
    {
        waitUntilReady();
        const os::UserDefaults defaults(defaultsFile());
        const os::Value hotKey = defaults.objectForKey("selectedAreaHotkey");
        if (hotKey["keyCode"].intValue() != kDefaultKeyCode || hotKey["modifierFlags"].intValue() != kDefaultModifierFlags)
            throw Failure("the default area hot key is no longer Alt+Shift+S");
    }

    // Presses the hot key and answers the time from the press to the last
    // damage of the editor on the screen; then closes it with Escape.
    Clock::duration pressHotKey()
    {
        Desktop& screen = desktop();
        screen.waitQuiet([] { return true; }, "the screen did not come to rest before the press");
        const Clock::time_point pressed = screen.press(XK_s, {XK_Shift_L, XK_Alt_L});
        const std::optional<Clock::time_point> painted = screen.settle(
            pressed,
            [&] {
                process().checkRunning();
                return screen.fullScreenWindows() >= 1;
            },
            true, kPressTimeOut, "the editor did not show and settle after the hot key");
        screen.press(XK_Escape, {});
        screen.waitQuiet(
            [&] {
                process().checkRunning();
                return screen.fullScreenWindows() == 0;
            },
            "the editor did not close on Escape");
        return *painted - pressed;
    }

    // Waits kIdleWait, by which the application has given back what its
    // last capture left.
    void waitIdleWhile()
    {
        const auto until = Clock::now() + kIdleWait;
        while (Clock::now() < until) {
            checkInterrupted();
            process().checkRunning();
            std::this_thread::sleep_for(100ms);
        }
    }

    // How a whole-screen capture ends.
    enum class Finish { Escape, Copy, Send };

    // Opens the editor with the hot key, drags an area over the whole screen
    // as a person would, and ends it with Escape or the action bar's Copy or
    // Send (every server is at a closed port: the Send fails and keeps the
    // picture); waits until the editor has gone and the screen is quiet.
    void captureWholeScreen(Finish finish)
    {
        Desktop& screen = desktop();
        screen.waitQuiet([] { return true; }, "the screen did not come to rest before the press");
        screen.press(XK_s, {XK_Shift_L, XK_Alt_L});
        screen.waitQuiet(
            [&] {
                process().checkRunning();
                return screen.fullScreenWindows() >= 1;
            },
            "the editor did not show after the hot key");
        screen.pointer(XCB_MOTION_NOTIFY, 0, 0, 0);
        screen.pointer(XCB_BUTTON_PRESS, 1, 0, 0);
        constexpr int kSteps = 12;
        for (int step = 1; step <= kSteps; ++step) {
            screen.pointer(XCB_MOTION_NOTIFY, 0, (kWidth - 1) * step / kSteps, (kHeight - 1) * step / kSteps);
            std::this_thread::sleep_for(10ms);
        }
        screen.pointer(XCB_BUTTON_RELEASE, 1, kWidth - 1, kHeight - 1);
        screen.waitQuiet([] { return true; }, "the area's bars did not come to rest");
        if (finish == Finish::Escape) {
            screen.press(XK_Escape, {});
        } else {
            const auto [x, y] = finish == Finish::Copy ? kWholeScreenCopy : kWholeScreenSend;
            screen.pointer(XCB_MOTION_NOTIFY, 0, x, y);
            screen.pointer(XCB_BUTTON_PRESS, 1, x, y);
            screen.pointer(XCB_BUTTON_RELEASE, 1, x, y);
        }
        screen.waitQuiet(
            [&] {
                process().checkRunning();
                return screen.fullScreenWindows() == 0;
            },
            "the editor did not close after a whole-screen capture");
    }

    // The anonymous memory of the process (RssAnon), in megabytes.
    double anonymousMegabytes()
    {
        std::ifstream status("/proc/" + std::to_string(process().pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("RssAnon:", 0) == 0)
                return std::stod(line.substr(8)) / 1024;
        throw Failure("no RssAnon in the application's status");
    }
};

// The floor: what any program must do to show the screen again in a window of
// its own, through shared memory. Bare, the window bypasses the window
// manager (override-redirect); managed, it is an ordinary top-level window in
// full screen that the window manager takes on at each map, made once and
// kept, and the picture is put into it at its first Expose, as an
// application's window must wait for.
class GrabFloor {
public:
    enum class Window { Bare, Managed };
    // Kept: one System V segment for every grab. Fresh: a new one for each.
    // FreshFile: a new memory file for each, its pages given their memory
    // here side by side and then read by the server one pixel a page (mapped
    // many to a fault), before the grab writes it: as the application makes
    // a new segment.
    enum class Segment { Kept, Fresh, FreshFile };

    explicit GrabFloor(Window kind, Segment segment = Segment::Kept)
        : screen_(desktop()), managed_(kind == Window::Managed), fresh_(segment != Segment::Kept),
          file_(segment == Segment::FreshFile)
    {
        xcb_connection_t* c = screen_.control();
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
        if (extension == nullptr || !extension->present)
            throw Failure("Xvfb has no MIT-SHM extension");
        if (!fresh_)
            attach();
        window_ = xcb_generate_id(c);
        const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, managed_ ? 0U : 1U,
                                        managed_ ? std::uint32_t{XCB_EVENT_MASK_EXPOSURE} : 0U};
        xcb_create_window(c, 24, window_, screen_.screen()->root, 0, 0, kWidth, kHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_.screen()->root_visual,
                          XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        state_ = screen_.atomNamed("_NET_WM_STATE");
        fullScreen_ = screen_.atomNamed("_NET_WM_STATE_FULLSCREEN");
        gc_ = xcb_generate_id(c);
        const std::uint32_t noExposures = 0;
        xcb_create_gc(c, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
        xcb_flush(c);
    }
    ~GrabFloor()
    {
        xcb_connection_t* c = screen_.control();
        xcb_free_gc(c, gc_);
        xcb_destroy_window(c, window_);
        detach();
    }
    GrabFloor(const GrabFloor&) = delete;
    GrabFloor& operator=(const GrabFloor&) = delete;

    Clock::duration once()
    {
        xcb_connection_t* c = screen_.control();
        screen_.waitQuiet([] { return true; }, "the screen did not come to rest before the grab");
        const Clock::time_point start = Clock::now();
        if (fresh_)
            attach();
        auto image = reply(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, screen_.screen()->root, 0, 0, kWidth, kHeight, ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                 segment_, 0),
            nullptr));
        if (!image)
            throw Failure("the shared-memory grab of the screen failed");
        if (managed_) {
            // The window manager drops the state when it lets the window go.
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, state_, XCB_ATOM_ATOM, 32, 1, &fullScreen_);
            xcb_map_window(c, window_);
            xcb_flush(c);
            waitForExpose();
        } else {
            xcb_map_window(c, window_);
        }
        xcb_shm_put_image(c, window_, gc_, kWidth, kHeight, 0, 0, kWidth, kHeight, 0, 0, 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
        xcb_flush(c);
        const std::optional<Clock::time_point> painted =
            screen_.settle(start, [&] { return screen_.fullScreenWindows() >= 1; }, true, kPressTimeOut,
                           "the floor's window did not show and settle");
        xcb_unmap_window(c, window_);
        xcb_flush(c);
        screen_.waitQuiet([&] { return screen_.fullScreenWindows() == 0; }, "the floor's window did not go");
        if (fresh_)
            detach();
        return *painted - start;
    }

private:
    void attach()
    {
        xcb_connection_t* c = screen_.control();
        size_ = std::size_t{kWidth} * kHeight * 4;
        if (file_) {
            attachFile();
            return;
        }
        id_ = ::shmget(IPC_PRIVATE, size_, IPC_CREAT | 0600);
        if (id_ < 0)
            throw Failure(std::string("shmget: ") + std::strerror(errno));
        memory_ = ::shmat(id_, nullptr, 0);
        segment_ = xcb_generate_id(c);
        auto error = reply(xcb_request_check(c, xcb_shm_attach_checked(c, segment_, static_cast<std::uint32_t>(id_), 0)));
        ::shmctl(id_, IPC_RMID, nullptr); // gone once both sides let go
        if (memory_ == reinterpret_cast<void*>(-1) || error)
            throw Failure("cannot share memory with Xvfb");
    }

    void attachFile()
    {
        xcb_connection_t* c = screen_.control();
        const int file = ::memfd_create("bench-floor", MFD_CLOEXEC);
        if (file < 0 || ::ftruncate(file, static_cast<off_t>(size_)) != 0)
            throw Failure(std::string("memfd: ") + std::strerror(errno));
        void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        if (memory == MAP_FAILED)
            throw Failure(std::string("mmap: ") + std::strerror(errno));
        memory_ = memory;
        segment_ = xcb_generate_id(c);
        if (auto error = reply(xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment_, file, 0))))
            throw Failure("Xvfb cannot map a memory file");
        os::desktop::populateSideBySide(memory_, size_);
        const auto rows = static_cast<std::uint16_t>(size_ / 4096);
        const xcb_pixmap_t column = xcb_generate_id(c);
        xcb_create_pixmap(c, 24, column, screen_.screen()->root, 1, rows);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, column, 0, nullptr);
        xcb_shm_put_image(c, column, gc, 1024, rows, 0, 0, 1, rows, 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                          segment_, 0);
        xcb_free_gc(c, gc);
        xcb_free_pixmap(c, column);
    }

    void detach()
    {
        if (memory_ == reinterpret_cast<void*>(-1))
            return;
        xcb_connection_t* c = screen_.control();
        xcb_shm_detach(c, segment_);
        auto sync = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (file_)
            ::munmap(memory_, size_);
        else
            ::shmdt(memory_);
        memory_ = reinterpret_cast<void*>(-1);
    }

    void waitForExpose()
    {
        xcb_connection_t* c = screen_.control();
        const auto deadline = Clock::now() + kPressTimeOut;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                const bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE &&
                                     reinterpret_cast<xcb_expose_event_t*>(event)->window == window_;
                std::free(event);
                if (exposed)
                    return;
            }
            checkInterrupted();
            if (xcb_connection_has_error(c) || Clock::now() > deadline)
                throw Failure("the managed floor's window was not exposed");
            pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&descriptor, 1, 50);
        }
    }

    Desktop& screen_;
    bool managed_;
    bool fresh_;
    bool file_;
    xcb_atom_t state_ = XCB_NONE;
    xcb_atom_t fullScreen_ = XCB_NONE;
    std::size_t size_ = 0;
    int id_ = -1;
    void* memory_ = reinterpret_cast<void*>(-1);
    xcb_shm_seg_t segment_ = 0;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

// The floors of this run, each window made once and kept (the first map of a
// window also costs the X server many times a later one: its first touch of
// the window and the segment, so a first sample is taken and dropped). Each
// floor benchmark adds its samples, and each press is followed by one sample
// of each floor, so that subject and floor take turns through the run.
struct Floors {
    Floors()
        : bare(GrabFloor::Window::Bare), managed(GrabFloor::Window::Managed),
          coldManaged(GrabFloor::Window::Managed, GrabFloor::Segment::Fresh),
          coldFileManaged(GrabFloor::Window::Managed, GrabFloor::Segment::FreshFile)
    {
        bare.once();
        managed.once();
        coldManaged.once();
        coldFileManaged.once();
    }
    void sample()
    {
        bareSamples.push_back(milliseconds(bare.once()));
        managedSamples.push_back(milliseconds(managed.once()));
        coldManagedSamples.push_back(milliseconds(coldManaged.once()));
        coldFileManagedSamples.push_back(milliseconds(coldFileManaged.once()));
    }

    GrabFloor bare;
    GrabFloor managed;
    GrabFloor coldManaged;
    GrabFloor coldFileManaged;
    std::vector<double> bareSamples;
    std::vector<double> managedSamples;
    std::vector<double> coldManagedSamples;
    std::vector<double> coldFileManagedSamples;
    // The cold file floor taken after the same idle while as the after-idle
    // press: a virtual machine's host takes back the pages freed while idle
    // and its vCPUs go cold, which a floor sampled right after a press never
    // meets.
    std::vector<double> idleColdFileManagedSamples;
};

Floors& floors()
{
    static Floors made;
    return made;
}

void reportAgainstFloor(benchmark::State& state, const std::vector<double>& samples)
{
    if (samples.empty())
        return;
    Floors& floor = floors();
    const double pressMedian = median(samples);
    state.counters["median_ms"] = pressMedian;
    state.counters["floor_ms"] = median(floor.bareSamples);
    state.counters["x_floor"] = pressMedian / median(floor.bareSamples);
    state.counters["managed_floor_ms"] = median(floor.managedSamples);
    state.counters["x_managed_floor"] = pressMedian / median(floor.managedSamples);
    state.counters["cold_floor_ms"] = median(floor.coldManagedSamples);
    state.counters["x_cold_floor"] = pressMedian / median(floor.coldManagedSamples);
    state.counters["cold_file_floor_ms"] = median(floor.coldFileManagedSamples);
    state.counters["x_cold_file_floor"] = pressMedian / median(floor.coldFileManagedSamples);
}

void timeFloor(benchmark::State& state, GrabFloor Floors::*window, std::vector<double> Floors::*samples)
{
    try {
        Floors& floor = floors();
        std::vector<double>& taken = floor.*samples;
        for (auto _ : state) {
            taken.push_back(milliseconds((floor.*window).once()));
            state.SetIterationTime(taken.back() / 1000);
        }
        state.counters["median_ms"] = median(taken);
        // A floor's own slowest sample, beside the after-idle press's slowest.
        state.counters["slowest_ms"] = *std::max_element(taken.begin(), taken.end());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_ScreenGrabFloor(benchmark::State& state)
{
    timeFloor(state, &Floors::bare, &Floors::bareSamples);
}
BENCHMARK(BM_ScreenGrabFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_ManagedWindowFloor(benchmark::State& state)
{
    timeFloor(state, &Floors::managed, &Floors::managedSamples);
}
BENCHMARK(BM_ManagedWindowFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_ColdManagedFloor(benchmark::State& state)
{
    timeFloor(state, &Floors::coldManaged, &Floors::coldManagedSamples);
}
BENCHMARK(BM_ColdManagedFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_ColdFileManagedFloor(benchmark::State& state)
{
    timeFloor(state, &Floors::coldFileManaged, &Floors::coldFileManagedSamples);
}
BENCHMARK(BM_ColdFileManagedFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The first launch on the run's HOME shows a first-run notice; each measured
// launch is a later one, as a person's is.
void prepareHome()
{
    static bool prepared = false;
    if (!prepared) {
        Application first;
        prepared = true;
    }
}

// Times one press an iteration, each followed by a sample of each floor, and
// reports the presses against the floors; answers the samples.
std::vector<double> timePresses(benchmark::State& state, const std::function<Clock::duration()>& press)
{
    std::vector<double> samples;
    for (auto _ : state) {
        samples.push_back(milliseconds(press()));
        state.SetIterationTime(samples.back() / 1000);
        state.PauseTiming();
        floors().sample();
        state.ResumeTiming();
    }
    reportAgainstFloor(state, samples);
    return samples;
}

void BM_HotKeyFirstPress(benchmark::State& state)
{
    try {
        prepareHome();
        timePresses(state, [] { return Application().pressHotKey(); });
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_HotKeyFirstPress)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

void BM_HotKeyAfterIdle(benchmark::State& state)
{
    try {
        prepareHome();
        Application application;
        application.pressHotKey(); // the first press, measured above
        const std::vector<double> samples = timePresses(state, [&] {
            // The floor's own idle while first, untimed, then the press's.
            application.waitIdleWhile();
            floors().idleColdFileManagedSamples.push_back(milliseconds(floors().coldFileManaged.once()));
            application.waitIdleWhile();
            return application.pressHotKey();
        });
        // A slow press now and then is what a person remembers: the slowest
        // beside the cold floors too.
        if (!samples.empty()) {
            const double slowest = *std::max_element(samples.begin(), samples.end());
            state.counters["slowest_ms"] = slowest;
            state.counters["slowest_x_cold_floor"] = slowest / median(floors().coldManagedSamples);
            state.counters["slowest_x_cold_file_floor"] = slowest / median(floors().coldFileManagedSamples);
            const std::vector<double>& idle = floors().idleColdFileManagedSamples;
            state.counters["idle_cold_file_floor_ms"] = median(idle);
            state.counters["idle_cold_file_floor_slowest_ms"] = *std::max_element(idle.begin(), idle.end());
            state.counters["x_idle_cold_file_floor"] = median(samples) / median(idle);
            state.counters["slowest_x_idle_cold_file_floor"] = slowest / median(idle);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_HotKeyAfterIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The memory that whole-screen captures leave once the application has been
// idle a while: RssAnon after the first round of captures (Escape, Copy and
// Send, one each) and the idle while, beside it after kCaptures captures
// ending in turn the same ways and the idle while. The target: growth at
// most 10 MB at 4K; a figure to read, never checked here.
void BM_IdleMemoryAfterCaptures(benchmark::State& state)
{
    using Finish = Application::Finish;
    constexpr int kCaptures = 15;
    constexpr Finish kTurns[] = {Finish::Escape, Finish::Copy, Finish::Send};
    try {
        prepareHome();
        for (auto _ : state) {
            Application application;
            int made = 0;
            for (; made < 3; ++made)
                application.captureWholeScreen(kTurns[made % 3]);
            application.waitIdleWhile();
            const double first = application.anonymousMegabytes();
            for (; made < kCaptures; ++made)
                application.captureWholeScreen(kTurns[made % 3]);
            application.waitIdleWhile();
            const double after = application.anonymousMegabytes();
            state.SetIterationTime(1);
            state.counters["anon_first_round_mb"] = first;
            state.counters["anon_after_mb"] = after;
            state.counters["growth_mb"] = after - first;
            state.counters["captures"] = kCaptures;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_IdleMemoryAfterCaptures)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_HotKeyLaterPress(benchmark::State& state)
{
    try {
        prepareHome();
        Application application;
        application.pressHotKey(); // the first press, measured above
        timePresses(state, [&] { return application.pressHotKey(); });
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_HotKeyLaterPress)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

} // namespace

int main(int argc, char** argv)
{
    return bench::runDesktopBenchmarks(argc, argv);
}
