#pragma once

// The label of the queue whose block the calling thread is running, or null,
// for a crash report. It is an initial-exec thread-local of plain storage, so
// a signal handler reads it without a call, an allocation or a lock; it
// points into the queue, which outlives the block.
namespace os {

extern __thread const char* tRunningQueueLabel __attribute__((tls_model("initial-exec")));

} // namespace os
