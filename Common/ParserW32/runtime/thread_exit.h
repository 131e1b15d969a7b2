// A call at the end of each thread that asks for one, with a value of the
// caller's. It does not rely on thread-local storage still being there when
// it runs (on some platforms that storage is gone before C++ thread-local
// destructors are done). One file per system implements it
// (thread_exit_posix.cpp, thread_exit_win32.cpp).
#ifndef ZELKPARSER_RUNTIME_THREAD_EXIT_H
#define ZELKPARSER_RUNTIME_THREAD_EXIT_H

namespace zelk::runtime::os {

using ThreadExitHandler = void (*)(void* value);

// Makes handler(value) run on the calling thread when it ends. One handler
// serves the whole process: every call passes the same one. value must not be
// null. False when the call cannot be arranged.
bool CallAtThreadExit(ThreadExitHandler handler, void* value);

// No further calls for any thread, including those that asked already. Run
// before the library's code goes away; a later CallAtThreadExit starts anew.
void StopThreadExitCalls();

}  // namespace zelk::runtime::os

#endif  // ZELKPARSER_RUNTIME_THREAD_EXIT_H
