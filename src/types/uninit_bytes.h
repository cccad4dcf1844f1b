// types/uninit_bytes.h
//
// A growable byte buffer whose new bytes are left unwritten when it grows by
// resize(n): the bytes of a buffer that a socket read is about to fill are
// never cleared first. It offers the parts of std::vector's interface that
// byte buffers here use.
//
// Small buffers live on the heap. From kPagedSize on, a buffer has pages of
// its own (an anonymous mapping), which grow in place or move to a larger
// range without their bytes being copied; pages that were never written take
// no memory. The first byte of a paged buffer may sit some way into its first
// page (its lead), chosen with set_lead: buffers whose leads follow from the
// sizes of the ones before them are joined into one by moving their pages,
// copying at most one page of each (join).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>

namespace krul {

class UninitBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  // From this capacity on, a buffer has pages of its own. Below it the heap
  // serves better: it keeps freed blocks for the next buffer, where fresh
  // pages would be cleared by the kernel again on first touch. glibc, for
  // one, takes fresh pages for every block past 32 MiB anyway.
  static constexpr std::size_t kPagedSize = std::size_t{32} << 20;

  UninitBytes() noexcept = default;
  template <std::forward_iterator It>
  UninitBytes(It first, It last) {
    assign(first, last);
  }
  UninitBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  // `size` bytes of `value`.
  UninitBytes(std::size_t size, std::uint8_t value) { resize(size, value); }
  UninitBytes(const UninitBytes& other) { assign(other.begin(), other.end()); }
  UninitBytes(UninitBytes&& other) noexcept { swap(other); }
  UninitBytes& operator=(const UninitBytes& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  UninitBytes& operator=(UninitBytes&& other) noexcept {
    UninitBytes taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~UninitBytes() { release(); }

  [[nodiscard]] std::uint8_t* data() noexcept { return base_ + lead_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return base_ + lead_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return room_ - lead_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] iterator begin() noexcept { return data(); }
  [[nodiscard]] iterator end() noexcept { return data() + size_; }
  [[nodiscard]] const_iterator begin() const noexcept { return data(); }
  [[nodiscard]] const_iterator end() const noexcept { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data()[i]; }

  // Capacity for at least `capacity` bytes; the bytes stay as they are.
  // Throws std::bad_alloc when no memory is to be had.
  void reserve(std::size_t capacity);
  // Grows without writing the new bytes, or shrinks.
  void resize(std::size_t size) {
    if (size > capacity()) grow_for(size);
    size_ = size;
  }
  void resize(std::size_t size, std::uint8_t value) {
    const std::size_t at = size_;
    resize(size);
    if (size > at) std::memset(data() + at, value, size - at);
  }
  void clear() noexcept { size_ = 0; }
  void push_back(std::uint8_t b) {
    resize(size_ + 1);
    data()[size_ - 1] = b;
  }
  template <std::forward_iterator It>
  void assign(It first, It last) {
    clear();
    append(first, last);
  }
  // Only at the end: `at` must be end().
  template <std::forward_iterator It>
  iterator insert(const_iterator at, It first, It last) {
    const std::size_t offset = static_cast<std::size_t>(at - begin());
    append(first, last);
    return begin() + offset;
  }
  void swap(UninitBytes& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(lead_, other.lead_);
    std::swap(size_, other.size_);
    std::swap(room_, other.room_);
    std::swap(paged_, other.paged_);
    std::swap(wanted_lead_, other.wanted_lead_);
  }

  friend bool operator==(const UninitBytes& a, const UninitBytes& b) noexcept {
    return std::ranges::equal(a, b);
  }

  // Whether the bytes lie in pages of their own.
  [[nodiscard]] bool paged() const noexcept { return paged_; }
  // How far into its first page a paged buffer's first byte sits; 0 for a
  // buffer on the heap.
  [[nodiscard]] std::size_t lead() const noexcept { return paged_ ? lead_ : 0; }
  // Asks for the first byte to sit `offset` modulo the page size into its
  // first page: at once for a paged buffer (moving the bytes it holds), and
  // otherwise once it becomes paged.
  void set_lead(std::uint64_t offset);

  // One buffer holding the bytes of `parts` in order, which are left empty.
  // The first part's pages become the result's when it has them; every
  // later part whose lead is where its bytes fall into a page gives its
  // pages to the result, the bytes of its first page apart; the others are
  // copied. Throws std::bad_alloc when no memory is to be had, leaving the
  // parts as they were.
  [[nodiscard]] static UninitBytes join(std::span<UninitBytes> parts);

  // Whether join moves the pages of a part that `offset` bytes of earlier
  // parts precede, rather than copying its bytes.
  [[nodiscard]] bool joins_by_pages(std::uint64_t offset) const noexcept;

 private:
  template <std::forward_iterator It>
  void append(It first, It last) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    if (n == 0) return;
    const std::size_t at = size_;
    resize(at + n);
    std::copy(first, last, data() + at);
  }
  // Room for at least `size` bytes, growing geometrically.
  void grow_for(std::size_t size);
  // Moves the bytes into an allocation of `room` bytes (whole pages when
  // paged) with the first at `lead`.
  void reallocate(std::size_t room, bool paged, std::size_t lead);
  void release() noexcept;
  // Lets go of the allocation without freeing it (its pages have moved).
  void forget() noexcept;

  std::uint8_t* base_ = nullptr;  // the allocation; pages start here when paged_
  std::size_t lead_ = 0;          // data() is base_ + lead_
  std::size_t size_ = 0;
  std::size_t room_ = 0;  // bytes of the allocation from base_
  bool paged_ = false;
  std::size_t wanted_lead_ = 0;  // the lead to take once paged
};

}  // namespace krul
