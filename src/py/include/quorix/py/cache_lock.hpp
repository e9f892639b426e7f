// The local cache's process-wide lock over one model's computation, as a
// scope: taken over from the ingest stage (whose ingest_parquets_locked
// returns with the lock held) and given back through it.
#pragma once

#include <nanobind/nanobind.h>

namespace quorix::py {

namespace nb = nanobind;

// release() gives the lock back through the ingest stage's release_lock and
// raises what it raises. Leaving the scope without release() (a failure, an
// interrupt) first drops the cache connection, left in any state, so that
// the next user reconnects, then frees the lock through release_lock_safe;
// a failure there is reported as unraisable, never raised over the error in
// flight.
class CacheLock {
 public:
  CacheLock(nb::handle ingest_stage, nb::handle cache)
      : ingest_stage_(nb::borrow(ingest_stage)), cache_(nb::borrow(cache)) {}
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  ~CacheLock();

  void release();

 private:
  void release_after_failure();

  nb::object ingest_stage_;
  nb::object cache_;
  bool held_ = true;
};

}  // namespace quorix::py
