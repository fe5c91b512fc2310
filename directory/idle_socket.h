// Whether an idle connection is still open at the server's end.
//
// A server that restarted, or dropped a connection that stood idle, has closed its end, after a
// notice of disconnection at times. Either shows as a socket that is readable (or hung up)
// while no request waits for an answer. A change written into such a connection would be lost
// without a way to tell whether it left, so the connection looks before it sends one. Plain
// system calls; safe for concurrent use.
#pragma once

// True when the socket of a connection that has no request open has been closed by its peer,
// or holds something nobody asked for; also for a descriptor that is not a socket (-1).
bool idleSocketClosed(int fd);
