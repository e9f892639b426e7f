/*
 * Releases a cache lock through its ingest stage. After a failure it first reopens the cache, and
 * the destructor does the same for a lock still held.
 */
#include "quorix/py/cache_lock.hpp"

#include "quorix/py/errors.hpp"

namespace quorix::py {

void CacheLock::release() {
  held_ = false;
  ingest_stage_.attr("release_lock")();
}

void CacheLock::release_after_failure() {
  held_ = false;
  try {
    cache_.attr("reopen")();
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
  }
  ingest_stage_.attr("release_lock_safe")();
}

CacheLock::~CacheLock() {
  if (!held_) return;
  // Saves any Python error already in flight and restores it afterwards, so cleanup during
  // unwinding does not overwrite it.
  nb::error_scope keep;
  try {
    release_after_failure();
  } catch (nb::python_error& error) {
    error.discard_as_unraisable("releasing the cache lock");
  }
}

}  // namespace quorix::py
