#pragma once

namespace os::desktop {

// Makes SIGTERM and SIGINT end the application's event loop with status 0, so
// the code after exec() (the delegate's termination) runs, whatever its windows
// would answer a close. The handler only writes to a pipe; the loop ends on the
// main thread; a second signal ends the process at once. Call once the
// QCoreApplication exists.
void quitOnTerminationSignals();

} // namespace os::desktop
