/*
 * A command that takes no password returns 0 before anything is read or prompted for; the prompt
 * text is built only for the terminal.
 */
#include "host/command_password.h"

namespace {

std::string passwordPrompt(const Options& o) {
  if (o.command == Command::kAuthenticate || o.command == Command::kUserAdd ||
      o.command == Command::kUserEdit) {
    return "Password for " + o.name + ": ";
  }
  // With a login of svc, the prompt is "Password for svc: ".
  if (o.login.isPresent()) return "Password for " + o.login.get() + ": ";
  return "Password: ";
}

}  // namespace

int readCommandPassword(const Options& o, SecretText* password, std::string* error) {
  if (!commandNeedsPassword(o)) return 0;
  return o.passwordStdin ? readPasswordFromStdin(password, error)
                         : readPasswordFromTerminal(passwordPrompt(o), password, error);
}
