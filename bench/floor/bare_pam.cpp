// The floor of the whole-process authentication benchmark: one PAM check of a user with the
// password read from standard input, and nothing else.
//
//   qor_bare_pam SERVICE USER < password
//
// Exit status 0 when PAM accepts the password. Threads: single-threaded program.
#include <cstdio>
#include <iostream>
#include <string>

#include "bench/floor/pam_check.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE USER < password\n", argv[0]);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  return floor_pam::check(argv[1], argv[2], password) == PAM_SUCCESS ? 0 : 1;
}
