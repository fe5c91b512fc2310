// The service's listening socket: the one systemd hands over (socket activation, LISTEN_FDS),
// else a UNIX stream socket that qorauthd makes at its path. The folder is made 0755 when it is
// missing, the socket is 0666: anyone may connect, and what each client may do is decided per
// request from its peer credentials. A socket left by a service that is gone is replaced; one
// that a live service answers on, or a path that is no socket, is never touched.
//
// Threads: the main thread, before the service starts.
#pragma once

#include <string>

// The default path of the service's socket.
inline constexpr const char kDefaultSocketPath[] = "/run/qor-agent/auth.sock";

struct ListenSocket {
  int fd = -1;
  bool activated = false;  // handed over by systemd: not ours to remove
  std::string path;        // what we made (empty when activated)
};

// 0 and *out; -1 with *error.
int openListenSocket(const std::string& path, ListenSocket* out, std::string* error);

// The socket systemd passed, if any: 1 and *out; 0 when none was passed; -1 with *error when
// what was passed is not one listening UNIX stream socket.
int activatedSocket(ListenSocket* out, std::string* error);

// Removes the socket file that openListenSocket made.
void removeListenSocket(const ListenSocket& socket);
