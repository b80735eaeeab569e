// Locks the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety) sees which mutex guards which member and which function
// must hold it. Under other compilers the annotations are empty.
//
// std::mutex carries no annotation of its own, so the guarded members are
// guarded by a Mutex, locked through a MutexLock; a condition variable waits
// on the MutexLock (the analysis takes the mutex as held across the wait,
// which is how the code after the wait sees it).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NEPHRUN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NEPHRUN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NEPHRUN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NEPHRUN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NEPHRUN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NEPHRUN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NEPHRUN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NEPHRUN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NEPHRUN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) NEPHRUN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS NEPHRUN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace nephrun {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits for a notification of `changed`; the mutex is let go while waiting
  // and held again on return.
  void wait(std::condition_variable& changed) { changed.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace nephrun
