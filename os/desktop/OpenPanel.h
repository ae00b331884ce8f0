#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace os::desktop {

// What an open panel offers: files only, one of them, of these types ("png").
struct OpenPanelOptions {
    std::vector<std::string> allowedFileTypes;
};

// Our NSOpenPanel, begun as a sheet on a window: modal for that window only,
// it does not block the caller and answers once.
class OpenPanel {
public:
    // The chosen file's path, or nullopt when the user cancelled.
    using Completion = std::function<void(const std::optional<std::string>& path)>;

    virtual ~OpenPanel();

    // Shows the panel over `window` (none: a panel of its own) and returns at
    // once; `completion` runs on the main thread after the panel has closed.
    virtual void beginSheetModalForWindow(QWidget* window, const OpenPanelOptions& options,
                                          Completion completion) = 0;

    // The QFileDialog panel, unless a replacement has been set.
    static OpenPanel& shared();
    // Makes `replacement` the shared panel until it is set back; null
    // restores QFileDialog. Returns the previous replacement.
    static OpenPanel* setShared(OpenPanel* replacement);
};

} // namespace os::desktop
