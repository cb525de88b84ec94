// Locks the compiler can check: std::mutex and std::shared_mutex with clang's thread-safety
// attributes (settings/thread_annotations.h), and the scoped guards that take and release them.
// Every lock of the daemon is one of these, so a clang build with -Wthread-safety reports a
// field read or written without the lock its GUARDED_BY names.
//
// Any thread may use them. A guard releases its lock on every way out of its scope.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "settings/thread_annotations.h"

namespace duskvale {

// A plain mutual-exclusion lock. lock()/unlock() keep the standard names, so the standard
// guards still work with it, but only the guards below tell the analysis that it is held.
class CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it: in a callback
  // that a function called under the lock calls back. Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// A readers-writer lock: any number of readers, or one writer.
class CAPABILITY("mutex") sharedMutex {
 public:
  sharedMutex() = default;
  sharedMutex(const sharedMutex&) = delete;
  sharedMutex& operator=(const sharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// A mutual-exclusion lock that serves waiters strictly in the order they asked for it. A
// std::mutex lets the thread that has just let go take it straight back, so one busy thread
// can keep it for many turns in a row while another waits.
class CAPABILITY("mutex") ticketMutex {
 public:
  ticketMutex() = default;
  ticketMutex(const ticketMutex&) = delete;
  ticketMutex& operator=(const ticketMutex&) = delete;

  void lock() ACQUIRE() {
    std::unique_lock guard(m_);
    const uint64_t ticket = nextTicket_++;
    turnChanged_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() RELEASE() {
    {
      std::lock_guard guard(m_);
      ++serving_;
    }
    // Every waiter looks whether the turn is now its own; there are only ever a handful.
    turnChanged_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable turnChanged_;
  uint64_t nextTicket_ = 0;  // under m_
  uint64_t serving_ = 0;     // under m_
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY ticketLock {
 public:
  explicit ticketLock(ticketMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ticketLock() RELEASE() { mu_.unlock(); }
  ticketLock(const ticketLock&) = delete;
  ticketLock& operator=(const ticketLock&) = delete;

 private:
  ticketMutex& mu_;
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutexLock() RELEASE() { mu_.unlock(); }
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

 private:
  mutex& mu_;
};

// Holds `mu` as its one writer for its scope.
class SCOPED_CAPABILITY writerLock {
 public:
  explicit writerLock(sharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~writerLock() RELEASE() { mu_.unlock(); }
  writerLock(const writerLock&) = delete;
  writerLock& operator=(const writerLock&) = delete;

 private:
  sharedMutex& mu_;
};

// Holds `mu` as one of its readers for its scope.
class SCOPED_CAPABILITY readerLock {
 public:
  explicit readerLock(sharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~readerLock() RELEASE() { mu_.unlock_shared(); }
  readerLock(const readerLock&) = delete;
  readerLock& operator=(const readerLock&) = delete;

 private:
  sharedMutex& mu_;
};

}  // namespace duskvale
