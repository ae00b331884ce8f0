#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/desktop/SavePanel.h"

namespace os::desktop::testing {

// A save panel that waits for the test: it records each begun panel and
// answers when the test calls choose() or cancel(). Installs itself as the
// shared panel for its lifetime.
class RecordingSavePanel final : public SavePanel {
public:
    RecordingSavePanel() : previous_(SavePanel::setShared(this)) {}
    ~RecordingSavePanel() override { SavePanel::setShared(previous_); }
    RecordingSavePanel(const RecordingSavePanel&) = delete;
    RecordingSavePanel& operator=(const RecordingSavePanel&) = delete;

    void beginSheet(const SavePanelOptions& options, Completion completion) override
    {
        begun.push_back(options);
        pending_ = std::move(completion);
    }

    bool isOpen() const { return static_cast<bool>(pending_); }
    void choose(const std::string& path) { finish(path); }
    void cancel() { finish(std::nullopt); }

    std::vector<SavePanelOptions> begun;

private:
    void finish(const std::optional<std::string>& path)
    {
        Completion completion = std::move(pending_);
        pending_ = nullptr;
        if (completion)
            completion(path);
    }

    Completion pending_;
    SavePanel* previous_;
};

} // namespace os::desktop::testing
