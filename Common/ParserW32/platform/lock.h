// A lock that needs no constructor call: it is ready in zero-initialised
// static storage, so a pool object holding one is constant-initialised and
// usable from the library's load step and from hosts' static constructors,
// whatever order the system runs initialisers in. A pthread mutex on POSIX
// systems (PTHREAD_MUTEX_INITIALIZER is all zero bytes there), an SRW lock on
// Windows (SRWLOCK_INIT is zero too).
#ifndef ZELKPARSER_PLATFORM_LOCK_H
#define ZELKPARSER_PLATFORM_LOCK_H

namespace zelk::platform {

class Lock {
public:
    constexpr Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock();
    void unlock();

private:
    // Room for the system's lock: a pthread_mutex_t or an SRWLOCK.
    alignas(8) unsigned char storage_[48] = {};
};

}  // namespace zelk::platform

#endif  // ZELKPARSER_PLATFORM_LOCK_H
