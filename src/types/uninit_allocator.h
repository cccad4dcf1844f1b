// types/uninit_allocator.h
//
// An allocator that leaves trivially constructible elements unwritten when a
// container grows by value-initialisation (resize(n), emplace_back()): the
// bytes of a buffer that a socket read is about to fill are never cleared
// first. Everything else, including construction from arguments, behaves as
// std::allocator does.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace krul {

template <class T>
class UninitAllocator : public std::allocator<T> {
 public:
  using value_type = T;

  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };

  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  // Default-initialises instead of value-initialising.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const UninitAllocator<T>&, const UninitAllocator<U>&) noexcept {
  return true;
}

// Bytes that grow without being cleared: a resize leaves the new bytes
// indeterminate until written.
using UninitBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

}  // namespace krul
