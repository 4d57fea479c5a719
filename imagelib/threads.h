// Starting a thread in code that otherwise never meets an exception.
#ifndef PCXENC_IMAGELIB_THREADS_H
#define PCXENC_IMAGELIB_THREADS_H

#include <system_error>
#include <thread>

// Starts run(args...) on a new thread, stored in *thread. Returns false,
// *thread untouched, when the system refuses a thread: std::thread says so
// only by throwing, and this is the one place that catches it. The caller
// then does the work on the threads it has; the result must not depend on
// their number.
template <class Run, class... Args>
bool img_start_thread(std::thread* thread, Run run, Args... args) {
    try {
        *thread = std::thread(run, args...);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

#endif
