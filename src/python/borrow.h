// python/borrow.h
//
// Access control for objects whose C++ record Python code can reach again
// while a call is still using it (a user-defined sequence that reads or
// changes the object it is being converted for). Readers take shared access,
// changes take exclusive access; a conflicting request raises RuntimeError
// instead of letting one call see the record half replaced by another.
//
// All access happens under the interpreter lock, so the flag needs no atomics.
#pragma once

#include "python/py.h"

namespace krul::py {

// 0: free; n > 0: n shared accesses in progress; -1: exclusive access.
class BorrowFlag {
 public:
  [[nodiscard]] bool try_shared() {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  void release_shared() { --state_; }
  [[nodiscard]] bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void release_exclusive() { state_ = 0; }

 private:
  int state_ = 0;
};

// Shared access for the scope. Check ok(): when false, RuntimeError "Already
// mutably borrowed" is set and nothing is held.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag.try_shared() ? &flag : nullptr) {
    if (flag_ == nullptr) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  [[nodiscard]] bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// Exclusive access for the scope. Check ok(): when false, RuntimeError
// "Already borrowed" is set and nothing is held.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag.try_exclusive() ? &flag : nullptr) {
    if (flag_ == nullptr) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  [[nodiscard]] bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace krul::py
