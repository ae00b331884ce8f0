#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace os {

// The application object's modal alert, as a slot the kits can ask without
// knowing the desktop: a title, a message and buttons in order. The
// application fills it at launch (over QMessageBox); a process without one
// has no way to ask the user.
struct AlertRequest {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
};

// The index of the button chosen, or nullopt when the alert was dismissed
// without one (Escape, closing its window).
using AlertPresenter = std::function<std::optional<std::size_t>(const AlertRequest& request)>;

// Installs `presenter` (empty removes it) and answers the one it replaces.
AlertPresenter setAlertPresenter(AlertPresenter presenter);
bool hasAlertPresenter();
// Runs the presenter on the calling thread, which must be the main thread;
// nullopt without one.
std::optional<std::size_t> runAlert(const AlertRequest& request);

} // namespace os
