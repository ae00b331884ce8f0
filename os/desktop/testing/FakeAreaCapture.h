#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "os/desktop/AreaCapture.h"
#include "os/desktop/Pasteboard.h"

namespace os::desktop::testing {

// An area capture that answers with a picture the test chooses, putting it on
// the general pasteboard first as the real one does; without one, the user
// "cancels". With `deferred` set, the answer waits for finish().
class FakeAreaCapture final : public AreaCapture {
public:
    std::optional<QImage> answer;
    bool deferred = false;

    void captureArea(Completion done) override
    {
        ++captures;
        pending_ = std::move(done);
        if (!deferred)
            finish();
    }

    // Ends the capture that waits.
    void finish()
    {
        Completion done = std::exchange(pending_, nullptr);
        if (!done)
            return;
        if (!answer) {
            done(std::nullopt);
            return;
        }
        Pasteboard::general().clearContents();
        Pasteboard::general().writeImages({*answer});
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        answer->save(&buffer, "PNG");
        done(png);
    }

    bool waiting() const { return static_cast<bool>(pending_); }

    int captures = 0;

private:
    Completion pending_;
};

} // namespace os::desktop::testing
