// The room of one query's records: the principals and attributes that a query makes come from
// one arena, a bump of a pointer each instead of a heap block each, and the arena goes when
// the last of those records does. Records made this way are ordinary shared records: their
// owners hold, copy and drop them as any other, on any thread. Only the making is tied to the
// query: one thread makes records from an arena, and no record is made from it once the query
// has answered.
#pragma once

#include <cstddef>
#include <memory_resource>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

class QORRecordArena {
 public:
  // An allocator of the arena for boost::allocate_shared; each copy keeps the arena alive.
  // Giving back is left to the arena as a whole.
  template <class T>
  class Allocator {
   public:
    using value_type = T;

    explicit Allocator(boost::shared_ptr<std::pmr::monotonic_buffer_resource> room)
        : room_(std::move(room)) {}
    template <class U>
    Allocator(const Allocator<U>& other) : room_(other.room_) {}  // NOLINT: rebinding

    T* allocate(size_t n) { return static_cast<T*>(room_->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* /*p*/, size_t /*n*/) {}

    template <class U>
    bool operator==(const Allocator<U>& other) const { return room_ == other.room_; }
    template <class U>
    bool operator!=(const Allocator<U>& other) const { return room_ != other.room_; }

   private:
    template <class U>
    friend class Allocator;
    boost::shared_ptr<std::pmr::monotonic_buffer_resource> room_;
  };

  // An arena whose first block takes about `expectedBytes`.
  explicit QORRecordArena(size_t expectedBytes)
      : room_(boost::make_shared<std::pmr::monotonic_buffer_resource>(
            expectedBytes == 0 ? size_t{1} : expectedBytes)) {}

  // A new record of the arena.
  template <class T, class... Args>
  boost::shared_ptr<T> make(Args&&... args) {
    return boost::allocate_shared<T>(Allocator<T>(room_), std::forward<Args>(args)...);
  }

 private:
  boost::shared_ptr<std::pmr::monotonic_buffer_resource> room_;
};
