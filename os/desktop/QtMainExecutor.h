#pragma once

namespace os::desktop {

// Makes Qt's event loop the executor of os::DispatchQueue::main(): blocks
// handed to the main queue run on the GUI thread, in order, as posted events.
// Call once the QCoreApplication exists; once it is being destroyed, blocks
// handed to the main queue are dropped.
void installQtMainExecutor();

} // namespace os::desktop
