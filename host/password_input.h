// Reading a password: from the terminal without echo, or one line from standard input.
//
// A password never comes from the command line (other users can read it there). The text lives
// in one buffer reserved up front, so that it is never copied by growing, and is wiped when the
// holder goes.
//
// Threads: the main thread only (it changes the terminal and signal handlers).
#pragma once

#include <cstddef>
#include <string>

// A secret text that wipes its buffer when it is replaced or destroyed.
class SecretText {
 public:
  static constexpr size_t kMaxLength = 4096;

  SecretText();
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const std::string& get() const { return text_; }
  // Appends one character; false when the text would grow past kMaxLength.
  bool append(char c);
  // Removes the last character, wiping it.
  void dropLast();
  void wipe();

 private:
  std::string text_;
};

// Reads one line from standard input (without its line end: LF, CR LF, or a lone CR that ends
// the input; an empty line is an empty password). 0 on success; -1 with *error when standard
// input ends before any character or the line is longer than SecretText::kMaxLength.
int readPasswordFromStdin(SecretText* out, std::string* error);

// Asks on the controlling terminal with `prompt`, echo off, and restores the terminal on every
// path: also while the job is stopped (Ctrl-Z), with echo off again once it continues. 0 on success; -1 with *error when there is no terminal (use --password-stdin then).
int readPasswordFromTerminal(const std::string& prompt, SecretText* out, std::string* error);
