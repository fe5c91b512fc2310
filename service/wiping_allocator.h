// An allocator that wipes what it frees: the buffers that a request's bytes pass through (the
// connection's read buffer, the body) may hold a password, and freed memory is not cleared by
// anyone else.
//
// Threads: stateless.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <memory>
#include <string>

template <class T>
class WipingAllocator {
 public:
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* room, std::size_t count) noexcept {
    explicit_bzero(room, count * sizeof(T));
    std::allocator<T>().deallocate(room, count);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const WipingAllocator<U>&) const noexcept {
    return false;
  }
};

// A request body: wiped when it grows or goes.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Clears a body in place (its short-string room too, which no allocator sees) and empties it.
inline void wipeText(WipingString* text) {
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
  text->clear();
}
