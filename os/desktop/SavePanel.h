#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace os::desktop {

// What a save panel offers: the file types it allows ("png") and the name it
// proposes.
struct SavePanelOptions {
    std::vector<std::string> allowedFileTypes;
    std::string nameFieldStringValue;
};

// Our NSSavePanel, begun as a sheet without a parent window: it does not
// block, and answers once.
class SavePanel {
public:
    // The chosen file's path, or nullopt when the user cancelled.
    using Completion = std::function<void(const std::optional<std::string>& path)>;

    virtual ~SavePanel();

    // Shows the panel and returns at once; `completion` runs on the main
    // thread after the panel has closed. A path always carries one of the
    // allowed types as its extension.
    virtual void beginSheet(const SavePanelOptions& options, Completion completion) = 0;

    // `path` ending in one of `types` as its extension (any case); otherwise
    // `path` with the first type added. A dated name such as
    // "Screenshot 2026-01-31 at 10.00.00" ends in no type, only in "00".
    static std::string pathWithAllowedType(const std::string& path, const std::vector<std::string>& types);

    // The QFileDialog panel, unless a replacement has been set.
    static SavePanel& shared();
    // Makes `replacement` the shared panel until it is set back; null
    // restores QFileDialog. Returns the previous replacement.
    static SavePanel* setShared(SavePanel* replacement);
};

} // namespace os::desktop
