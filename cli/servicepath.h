#pragma once

// Where the service of a watched tree listens (sentrel-watch --listen), and
// how a client reaches it: one place for the service, --ask and any hook
// that looks for a tree's service.

#include <functional>
#include <string>

// The longest socket path a sockaddr_un holds, without its NUL.
inline constexpr size_t kMostSocketPath = 107;

// Dir, made 0700 when missing; otherwise it must be a directory (not a
// link) of ours that nobody else may enter. False with `Error` naming it
// and the cause.
bool OwnDirectory(const std::string& Dir, std::string& Error);

// "auto": the socket of the tree at Tree (made canonical), in
// $XDG_RUNTIME_DIR/sentrel/ (made 0700 when missing; refused when it is not
// a directory of ours that nobody else may enter): a hash of the canonical
// path and, as far as the socket path's limit allows, its last name.
// Empty, with `Error` (a line naming the cause), when it cannot be had.
std::string AutoSocketPath(const std::string& Tree, std::string& Error);

// A connected stream socket to the service at Socket (close-on-exec,
// blocking); -1 with `Error` naming the socket and the cause.
int ConnectService(const std::string& Socket, std::string& Error);

// The line (without its break) of a request: "clock", "since" with Token,
// or "subscribe".
std::string RequestLine(const std::string& Command, const std::string& Token = {});

// Sends Request's line on Fd and hands each answer line (without its
// break) to OnAnswer until it returns false or the service ends the
// connection. False, with `Error`, when sending or reading failed.
bool Converse(int Fd, const std::string& Request, const std::function<bool(const std::string& Answer)>& OnAnswer,
              std::string& Error);

// Socket is a socket file at which no listener answers: a service that
// ended without removing it.
bool StaleSocket(const std::string& Socket);
