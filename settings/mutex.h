// Locks the compiler can check: std::mutex and std::shared_mutex with clang's thread-safety
// attributes (settings/thread_annotations.h), and the scoped guards that take and release them.
// Every lock of the daemon is one of these, so a clang build with -Wthread-safety reports a
// field read or written without the lock its GUARDED_BY names.
//
// Any thread may use them. A guard releases its lock on every way out of its scope.
#pragma once

#include <atomic>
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
  // Tells the analysis that the caller holds this lock, where it cannot see that for itself
  // (in a callback run under the lock). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// A readers-writer lock: any number of readers, or one writer.
//
// It counts its writers: every hold as writer moves `writes()` before it is let go. A thread
// that reads what the lock guards for every packet may keep copies of its own and take them
// afresh, under the lock, only when the count has moved (settings/live.h): one load of one word
// in place of a shared hold, which every reader would take from the others' caches.
class CAPABILITY("mutex") sharedMutex {
 public:
  sharedMutex() = default;
  sharedMutex(const sharedMutex&) = delete;
  sharedMutex& operator=(const sharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() {
    writes_.fetch_add(1, std::memory_order_release);
    mu_.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

  // Holds as writer so far. Read with acquire order: a reader that finds it unchanged since
  // its copies were taken under the lock has copies as new as the last writer's.
  uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<uint64_t> writes_{0};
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
