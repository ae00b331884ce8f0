#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/desktop/OpenPanel.h"

namespace os::desktop::testing {

// An open panel that waits for the test: it records each begun panel and its
// window, and answers when the test calls choose() or cancel(). Installs
// itself as the shared panel for its lifetime.
class RecordingOpenPanel final : public OpenPanel {
public:
    RecordingOpenPanel() : previous_(OpenPanel::setShared(this)) {}
    ~RecordingOpenPanel() override { OpenPanel::setShared(previous_); }
    RecordingOpenPanel(const RecordingOpenPanel&) = delete;
    RecordingOpenPanel& operator=(const RecordingOpenPanel&) = delete;

    void beginSheetModalForWindow(QWidget* window, const OpenPanelOptions& options, Completion completion) override
    {
        begun.push_back(options);
        windows.push_back(window);
        pending_ = std::move(completion);
    }

    bool isOpen() const { return static_cast<bool>(pending_); }
    void choose(const std::string& path) { finish(path); }
    void cancel() { finish(std::nullopt); }

    std::vector<OpenPanelOptions> begun;
    std::vector<QWidget*> windows;

private:
    void finish(const std::optional<std::string>& path)
    {
        Completion completion = std::exchange(pending_, nullptr);
        if (completion)
            completion(path);
    }

    Completion pending_;
    OpenPanel* previous_;
};

} // namespace os::desktop::testing
