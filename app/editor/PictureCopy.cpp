#include "app/editor/PictureCopy.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "os/base/DispatchGroup.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/base/ObserverToken.h"
#include "os/desktop/ApplicationActivation.h"
#include "os/desktop/Pasteboard.h"
#include "os/desktop/ImageData.h"

namespace {

struct Copy {
    os::DispatchGroup making;
    QByteArray png; // written on the pool before `making` empties
    std::function<void(bool)> done;
};

std::function<void()>& hold()
{
    static std::function<void()> block;
    return block;
}

// Oldest first.
std::vector<std::shared_ptr<Copy>>& inFlightCopies()
{
    static std::vector<std::shared_ptr<Copy>> copies;
    return copies;
}

// Puts `copy` on the pasteboard, dropping it and every copy started before it
// from those in flight; false when it is no longer in flight (a later copy
// got there first) or the pasteboard refused it.
bool write(const std::shared_ptr<Copy>& copy, const QByteArray& png)
{
    auto& copies = inFlightCopies();
    const auto found = std::find(copies.begin(), copies.end(), copy);
    if (found == copies.end())
        return false;
    copies.erase(copies.begin(), found + 1);
    if (png.isEmpty()) {
        os::log("Copy: the picture could not be encoded as PNG");
        return false;
    }
    os::desktop::Pasteboard& pasteboard = os::desktop::Pasteboard::general();
    pasteboard.clearContents();
    return pasteboard.writePNG(png);
}

void finishAtTermination()
{
    // Oldest first, so the last one started is what stays.
    while (!inFlightCopies().empty()) {
        const std::shared_ptr<Copy> copy = inFlightCopies().front();
        copy->making.wait();
        if (write(copy, copy->png))
            os::log("Copy finished while quitting");
    }
}

} // namespace

void PictureCopy::start(std::function<QByteArray()> makePNG, std::function<void(bool written)> done)
{
    static const os::ObserverToken termination = os::NotificationCenter::defaultCenter().addObserver(
        os::desktop::kWillTerminateNotification, nullptr, nullptr, [](const os::Notification&) { finishAtTermination(); });

    auto copy = std::make_shared<Copy>();
    copy->done = std::move(done);
    inFlightCopies().push_back(copy);
    copy->making.async(os::DispatchQueue::global(), [copy, makePNG = std::move(makePNG), held = hold()] {
        if (held)
            held();
        copy->png = makePNG();
        os::DispatchQueue::main().async([copy] {
            if (std::find(inFlightCopies().begin(), inFlightCopies().end(), copy) == inFlightCopies().end())
                return; // finished at quitting, or dropped for a later copy
            const bool written = write(copy, copy->png);
            if (copy->done)
                copy->done(written);
        });
    });
}

void PictureCopy::start(QImage picture, std::function<void(bool written)> done)
{
    start(std::function<QByteArray()>([picture = std::move(picture)] { return os::desktop::pngData(picture); }),
          std::move(done));
}

std::size_t PictureCopy::inFlight() { return inFlightCopies().size(); }

void PictureCopy::setHold(std::function<void()> block) { hold() = std::move(block); }
