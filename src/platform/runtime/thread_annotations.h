#pragma once
// Clang's thread-safety analysis: what each lock guards, and which functions need it held, said in
// attributes that the compiler checks (-Wthread-safety) instead of comments it cannot read. Other
// compilers see empty macros.
//
// libstdc++'s std::mutex carries no annotations, so a lock the analysis follows is a Mutex from
// here, held through MutexLock (a scope) or UniqueMutexLock (a scope that a condition variable may
// release while it waits). Example:
//
//   mutable Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void bumpLocked() REQUIRES(mutex_);
//
// Any thread.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PINDREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PINDREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PINDREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PINDREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PINDREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PINDREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PINDREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PINDREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PINDREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PINDREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PINDREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PINDREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PINDREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PINDREL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PINDREL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PINDREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pindrel::platform {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The std::mutex itself, for std::condition_variable through UniqueMutexLock only.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for the scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds `mutex` for the scope as a std::unique_lock that a std::condition_variable can wait on.
// A wait releases the lock and takes it again before it returns, so for the analysis the lock is
// held throughout; unlock() and lock() let it go and take it back in between.
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueMutexLock() RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // For std::condition_variable::wait, wait_for and wait_until.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace pindrel::platform
