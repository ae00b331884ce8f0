#pragma once

namespace os::desktop {

// Makes SIGTERM and SIGINT end the application's event loop as
// QCoreApplication::quit() does, so the code after exec() (the delegate's
// termination) runs. The handler only writes to a pipe; the quit happens on the
// main thread; a second signal ends the process at once. Call once the
// QCoreApplication exists.
void quitOnTerminationSignals();

} // namespace os::desktop
