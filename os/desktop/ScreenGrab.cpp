#include "os/desktop/ScreenGrab.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "os/base/Log.h"
#include "os/desktop/SideBySide.h"
#include "os/desktop/XcbConnection.h"

namespace os::desktop {

namespace {

// One segment, attached here and by the X server: a memory file passed to
// the server where it takes one, else System V shared memory. The pictures
// made from it hold it; the grabber takes it again once none does.
struct Segment {
    ~Segment()
    {
        if (memory == nullptr)
            return;
        if (file)
            munmap(memory, size);
        else
            shmdt(memory);
    }
    void* memory = nullptr;
    std::size_t size = 0;
    bool file = false;
    xcb_shm_seg_t id = 0;
    std::atomic<bool> inUse{false};
    // Its pages were given back: the next picture in it needs them anew.
    bool emptied = false;
};

void releaseSegment(void* info)
{
    auto* held = static_cast<std::shared_ptr<Segment>*>(info);
    (*held)->inUse.store(false, std::memory_order_release);
    delete held;
}

// Qt's depth-24 pixels carry 0xff in their top byte; the server leaves it
// undefined. A 4K screen's 33 MB are done in bands side by side.
void makeOpaque(uchar* pixels, std::size_t count)
{
    constexpr std::size_t kBandPixels = std::size_t{1} << 21;
    const int bands = static_cast<int>(std::clamp<std::size_t>(count / kBandPixels, 1, 4));
    auto* words = reinterpret_cast<std::uint32_t*>(pixels);
    runSideBySide(bands, [words, count, bands](int band) {
        const std::size_t begin = count * static_cast<std::size_t>(band) / static_cast<std::size_t>(bands);
        const std::size_t end = count * static_cast<std::size_t>(band + 1) / static_cast<std::size_t>(bands);
        for (std::size_t i = begin; i < end; ++i)
            words[i] |= 0xff000000U;
    });
}

QImage toolkitGrab(QScreen& screen)
{
    return screen.grabWindow(0).toImage();
}

// The screen's rectangle on the root window, in the server's pixels: Qt keeps
// a screen's top left as the server gives it and scales only its size.
QRect nativeRect(const QScreen& screen)
{
    const QRect geometry = screen.geometry();
    const double ratio = screen.devicePixelRatio();
    return {geometry.topLeft(), QSize(qRound(geometry.width() * ratio), qRound(geometry.height() * ratio))};
}

} // namespace

struct ScreenGrabber::State {
    ~State()
    {
        // A picture still alive keeps its segment's memory; the server's
        // attachment goes with the connection.
        for (Request& request : ahead)
            drop(request);
        if (connection != nullptr)
            for (const auto& segment : segments)
                if (!segment->inUse.load(std::memory_order_acquire))
                    xcb_shm_detach(connection, segment->id);
        if (connection != nullptr)
            xcb_flush(connection);
    }

    // Qt's connection, the root window and whether the extension can serve
    // pictures here; looked up once.
    bool open()
    {
        if (looked)
            return connection != nullptr;
        looked = true;
        auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* qtConnection = x11 != nullptr ? x11->connection() : nullptr;
        if (qtConnection == nullptr)
            return false;
        // With several X screens (one root each) a QScreen's root is not known
        // here: Qt's grab knows it.
        if (xcb_setup_roots_length(xcb_get_setup(qtConnection)) != 1)
            return false;
        const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(qtConnection));
        if (screens.rem == 0 || screens.data->root_depth != 24)
            return false;
        const auto version = reply(xcb_shm_query_version_reply(qtConnection, xcb_shm_query_version(qtConnection), nullptr));
        if (!version) {
            os::log("Screen pictures: the X server has no shared-memory extension");
            return false;
        }
        // Version 1.2 takes segments as file descriptors.
        passesFiles = version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2);
        connection = qtConnection;
        root = screens.data->root;
        rootSize = QSize(screens.data->width_in_pixels, screens.data->height_in_pixels);
        return true;
    }

    // A segment of the size that no picture holds, made where there is none.
    std::shared_ptr<Segment> segmentFor(std::size_t size)
    {
        std::shared_ptr<Segment> found;
        for (auto it = segments.begin(); it != segments.end();) {
            const bool free = !(*it)->inUse.load(std::memory_order_acquire);
            if (free && !found && (*it)->size == size) {
                found = *it;
                ++it;
            } else if (free && segments.size() > kKept) {
                xcb_shm_detach(connection, (*it)->id);
                it = segments.erase(it);
            } else {
                ++it;
            }
        }
        if (found) {
            if (std::exchange(found->emptied, false))
                givePages(found);
            return found;
        }
        auto segment = passesFiles ? makeFileSegment(size) : nullptr;
        if (!segment)
            segment = makeSystemSegment(size);
        if (segment) {
            givePages(segment);
            segments.push_back(segment);
        }
        return segment;
    }

    // Gives the pages of a segment new to both sides (or whose pages were
    // given back) their memory ahead of the picture.
    void givePages(const std::shared_ptr<Segment>& segment)
    {
        if (segment->file) {
            // Now, side by side, and the server maps them all before it
            // writes the picture (see touchAll).
            populateSideBySide(segment->memory, segment->size);
            touchAll(*segment);
            return;
        }
        // The server writes every page of it at once: while it takes the
        // picture, the pages are given their memory on the pool, side by side.
        os::DispatchQueue::global().async([segment] { populateSideBySide(segment->memory, segment->size); });
    }

    // A memory file of `size`, mapped here and passed to the server.
    std::shared_ptr<Segment> makeFileSegment(std::size_t size)
    {
        const int file = memfd_create("screen-picture", MFD_CLOEXEC);
        if (file < 0)
            return nullptr;
        void* memory = ftruncate(file, static_cast<off_t>(size)) == 0
                           ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0)
                           : MAP_FAILED;
        if (memory == MAP_FAILED) {
            close(file);
            return nullptr;
        }
        auto segment = std::make_shared<Segment>();
        segment->memory = memory;
        segment->size = size;
        segment->file = true;
        segment->id = xcb_generate_id(connection);
        // The connection closes the descriptor once it is sent; the mapping stays.
        const auto error = reply(
            xcb_request_check(connection, xcb_shm_attach_fd_checked(connection, segment->id, file, 0)));
        if (error) {
            os::log("Screen pictures: the X server cannot map a memory file (error " +
                    std::to_string(error->error_code) + "); System V segments from now on");
            passesFiles = false;
            return nullptr;
        }
        return segment;
    }

    std::shared_ptr<Segment> makeSystemSegment(std::size_t size)
    {
        const int shmId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmId < 0) {
            os::log("Screen pictures: no shared-memory segment: " + std::string(std::strerror(errno)));
            return nullptr;
        }
        auto segment = std::make_shared<Segment>();
        void* memory = shmat(shmId, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(shmId, IPC_RMID, nullptr);
            return nullptr;
        }
        segment->memory = memory;
        segment->size = size;
        segment->id = xcb_generate_id(connection);
        const auto error = reply(
            xcb_request_check(connection, xcb_shm_attach_checked(connection, segment->id, shmId, 0)));
        // Gone once both sides detach.
        shmctl(shmId, IPC_RMID, nullptr);
        if (error) {
            os::log("Screen pictures: the X server cannot attach the segment (error " +
                    std::to_string(error->error_code) + ")");
            return nullptr;
        }
        return segment;
    }

    // A new segment is new to the server too: written by the picture, each
    // of its pages would cost the server a fault of its own, 8100 at 4K.
    // Read, the pages that already have their memory are mapped many to a
    // fault (16 by the kernel's default). So the server first reads one
    // pixel of each page into a one-pixel-wide pixmap (the segment seen as
    // rows of a page each), and then writes the picture into pages it has
    // mapped. Sent ahead of the picture's request, in order, with no round
    // trip; the pages must have their memory by then (givePages).
    void touchAll(const Segment& segment)
    {
        constexpr std::size_t kPage = 4096;
        const std::size_t pages = segment.size / kPage;
        // Rows of one page, or of several where the pages outnumber what a
        // request's height can hold.
        const std::size_t pagesARow = pages / 32768 + 1;
        const std::size_t rows = pages / pagesARow;
        if (rows == 0)
            return;
        const auto rowPixels = static_cast<std::uint16_t>(pagesARow * kPage / 4);
        const auto height = static_cast<std::uint16_t>(rows);
        const xcb_pixmap_t column = xcb_generate_id(connection);
        xcb_create_pixmap(connection, 24, column, root, 1, height);
        const xcb_gcontext_t gc = xcb_generate_id(connection);
        xcb_create_gc(connection, gc, column, 0, nullptr);
        xcb_shm_put_image(connection, column, gc, rowPixels, height, 0, 0, 1, height, 0, 0, 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment.id, 0);
        xcb_free_gc(connection, gc);
        xcb_free_pixmap(connection, column);
    }

    // A picture asked for and not yet answered.
    struct Request {
        QRect rect;
        std::shared_ptr<Segment> segment;
        xcb_shm_get_image_cookie_t cookie{};
    };

    // Sends the request for the rectangle's picture into a free segment,
    // which it holds until the answer is taken or dropped.
    std::optional<Request> ask(const QRect& rect)
    {
        if (rect.isEmpty() || !QRect(QPoint(), rootSize).contains(rect))
            return std::nullopt;
        const std::size_t size = static_cast<std::size_t>(rect.width()) * 4 * static_cast<std::size_t>(rect.height());
        std::shared_ptr<Segment> segment = segmentFor(size);
        if (!segment)
            return std::nullopt;
        segment->inUse.store(true, std::memory_order_release);
        const auto cookie =
            xcb_shm_get_image(connection, root, static_cast<int16_t>(rect.x()), static_cast<int16_t>(rect.y()),
                              static_cast<uint16_t>(rect.width()), static_cast<uint16_t>(rect.height()), ~0U,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0);
        return Request{rect, std::move(segment), cookie};
    }

    void drop(Request& request)
    {
        xcb_discard_reply(connection, request.cookie.sequence);
        request.segment->inUse.store(false, std::memory_order_release);
    }

    // Asks now for a picture that the next grab of the rectangle takes.
    void askAhead(const QRect& rect)
    {
        std::erase_if(ahead, [&](Request& request) {
            if (request.rect != rect)
                return false;
            drop(request);
            return true;
        });
        if (std::optional<Request> request = ask(rect)) {
            ahead.push_back(std::move(*request));
            xcb_flush(connection);
        }
    }

    QImage grab(const QRect& rect)
    {
        std::optional<Request> request;
        const auto early = std::find_if(ahead.begin(), ahead.end(), [&](const Request& r) { return r.rect == rect; });
        if (early != ahead.end()) {
            request = std::move(*early);
            ahead.erase(early);
        } else {
            request = ask(rect);
        }
        if (!request)
            return {};
        std::shared_ptr<Segment> segment = std::move(request->segment);
        // Free again unless the picture below takes it.
        segment->inUse.store(false, std::memory_order_release);
        const auto bytesPerLine = static_cast<std::size_t>(rect.width()) * 4;
        const std::size_t size = bytesPerLine * static_cast<std::size_t>(rect.height());
        xcb_generic_error_t* error = nullptr;
        const auto picture = reply(xcb_shm_get_image_reply(connection, request->cookie, &error));
        const auto failure = reply(error);
        if (!picture || failure || picture->depth != 24 || picture->size != size) {
            os::log("Screen pictures: the shared-memory picture failed" +
                    (failure ? " (error " + std::to_string(failure->error_code) + ")" : std::string()));
            return {};
        }
        auto* pixels = static_cast<uchar*>(segment->memory);
        makeOpaque(pixels, size / 4);
        segment->inUse.store(true, std::memory_order_release);
        return {pixels,
                rect.width(),
                rect.height(),
                static_cast<qsizetype>(bytesPerLine),
                QImage::Format_RGB32,
                releaseSegment,
                new std::shared_ptr<Segment>(std::move(segment))};
    }

    void releaseFree()
    {
        // A free segment stays, mapped and attached on both sides, with its
        // pages given back: the next picture needs no new segment, which
        // costs the server a round trip and a new mapping. Where the pages
        // cannot go alone, the segment goes.
        const auto gone = [this](const std::shared_ptr<Segment>& segment) {
            if (segment->inUse.load(std::memory_order_acquire))
                return false;
            if (segment->emptied || givePagesBack(segment->memory, segment->size)) {
                segment->emptied = true;
                return false;
            }
            xcb_shm_detach(connection, segment->id);
            return true;
        };
        std::erase_if(segments, gone);
        xcb_flush(connection);
    }

    // Free segments beyond this many are given back at the next grab.
    static constexpr std::size_t kKept = 2;

    bool looked = false;
    bool passesFiles = false;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    QSize rootSize;
    std::vector<std::shared_ptr<Segment>> segments;
    std::vector<Request> ahead;
};

ScreenGrabber::ScreenGrabber(Road road)
{
    if (road == Road::SharedMemory)
        state_ = std::make_unique<State>();
}

ScreenGrabber::~ScreenGrabber() = default;

QImage ScreenGrabber::grab(QScreen& screen)
{
    if (state_ && state_->open()) {
        QImage picture = state_->grab(nativeRect(screen));
        if (!picture.isNull()) {
            lastRoad_ = Road::SharedMemory;
            return picture;
        }
    }
    lastRoad_ = Road::Toolkit;
    return toolkitGrab(screen);
}

void ScreenGrabber::askAhead(QScreen& screen)
{
    if (state_ && state_->open())
        state_->askAhead(nativeRect(screen));
}

void ScreenGrabber::releaseFree()
{
    if (state_ && state_->connection != nullptr)
        state_->releaseFree();
}

ScreenGrabber& ScreenGrabber::shared()
{
    // Never destroyed: it uses Qt's connection, which may be gone at exit.
    static ScreenGrabber* grabber = [] {
        const char* road = std::getenv("VORLANE_SCREEN_GRAB");
        const bool toolkit = road != nullptr && std::strcmp(road, "toolkit") == 0;
        return new ScreenGrabber(toolkit ? Road::Toolkit : Road::SharedMemory);
    }();
    return *grabber;
}

QImage grabScreen(QScreen& screen)
{
    return ScreenGrabber::shared().grab(screen);
}

} // namespace os::desktop
