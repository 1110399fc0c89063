// Locks that let several processes work on one project folder: the commit
// lock, which every commit, load and save of the folder holds while it reads
// and writes the project files, and one lock per clip, which a process holds
// while it renders that clip.
//
// They are flock(2) locks on files in the folder's ".locks" folder. The
// files stay (removing a lock file while someone waits on it would let two
// holders in); the kernel lets a lock go when its holder ends, however it
// ends. A lock belongs to the open file, so two holders in one process
// exclude each other as two processes do.
//
// Thread safety: a FolderLock is used by one thread at a time; different
// FolderLocks may be used from any threads.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::store {

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Whether this holds a lock.
  bool Held() const { return fd_ >= 0; }
  // Lets the lock go; does nothing when none is held.
  void Release();

  // Waits for the lock on `path` (the file and its folder are created as
  // needed) until it is held or `ctx` ends, whose error is then returned.
  // "store: locking %s: %w" when the file cannot be opened or locked.
  static Result<FolderLock> Acquire(const Context& ctx, const std::string& path);
  // The lock when it is free now; an empty FolderLock when another holds it.
  static Result<FolderLock> TryAcquire(const std::string& path);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The commit lock of the project folder `folder`.
std::string CommitLockPath(const std::string& folder);
// The lock of the clip whose Index is `index` in the project folder `folder`.
std::string ClipLockPath(const std::string& folder, int64_t index);

}  // namespace zelmar::store
