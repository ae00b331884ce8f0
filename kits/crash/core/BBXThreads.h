#pragma once

// The crash core takes over thread creation: this library defines
// pthread_create, and an executable that links it calls it in place of the
// C library's, and so do the libraries it loads (Qt, GLib, libcurl, the
// standard library's std::thread). Each thread the process starts that way
// begins with an alternate signal stack of its own (os::SignalStack), so
// that a stack overflow on it is recorded, and with the synchronous fault
// signals and the park signal unblocked, whatever mask its creator held
// while starting it (GLib blocks every signal around its main-context
// thread): a fault there runs the handlers, and the recorder can park it.
// A thread may still block them itself later; the recorder then marks it.
//
// Threads made with clone() directly, and those of a process that loaded
// the core with dlopen, are not taken over.

// The real-time signal reserved for parking threads.
int BBXParkSignal();

// Whether this process's pthread_create is the crash core's.
bool BBXThreadCreationTakenOver();
