// A text that may hold a secret (a request body with a password): it never leaves a copy of
// itself behind when it grows, and wipes its bytes when it goes. Also a RapidJSON output
// stream (Put, Flush).
//
// Threads: one writer.
#pragma once

#include <string.h>  // explicit_bzero

#include <string>
#include <string_view>

class WipingText {
 public:
  using Ch = char;

  WipingText() { text_.reserve(kFirstCapacity); }
  ~WipingText() { wipe(); }
  WipingText(const WipingText&) = delete;
  WipingText& operator=(const WipingText&) = delete;

  void Put(char c) {
    if (text_.size() == text_.capacity()) grow();
    text_.push_back(c);
  }
  void Flush() {}
  void append(std::string_view more) {
    for (char c : more) Put(c);
  }
  const std::string& str() const { return text_; }
  void wipe() {
    if (!text_.empty()) explicit_bzero(&text_[0], text_.size());
    text_.clear();
  }

 private:
  static constexpr size_t kFirstCapacity = 4096;

  // Moves into a room twice as large by hand, so that the old room is wiped, not just freed.
  void grow() {
    std::string larger;
    larger.reserve(text_.capacity() * 2);
    larger.append(text_);
    wipe();
    text_.swap(larger);
  }

  std::string text_;
};
