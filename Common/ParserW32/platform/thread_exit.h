// A call at the end of each thread that asks for one, with a value of the
// caller's. It does not rely on thread-local storage still being there when
// it runs (on some platforms that storage is gone before C++ thread-local
// destructors are done). One file per system implements it
// (posix/thread_exit.cpp, win32/thread_exit.cpp).
#ifndef ZELKPARSER_PLATFORM_THREAD_EXIT_H
#define ZELKPARSER_PLATFORM_THREAD_EXIT_H

namespace zelk::platform {

using ThreadExitHandler = void (*)(void* value);

// Makes handler(value) run on the calling thread when it ends. One handler
// serves the whole process: every call passes the same one. value must not be
// null. False when the call cannot be arranged.
bool CallAtThreadExit(ThreadExitHandler handler, void* value);

// No further calls for any thread, including those that asked already. Run
// before the library's code goes away; a later CallAtThreadExit starts anew.
void StopThreadExitCalls();

}  // namespace zelk::platform

#endif  // ZELKPARSER_PLATFORM_THREAD_EXIT_H
