#pragma once
// One client connection's HTTP exchanges: it reads a request, has what it names found
// (worker/find_requested.h) and its reply decided (worker/reply.h), and carries that decision out. It is the
// only file that includes Beast: each file that does costs about 20 s and 700 MB to compile.
#include "worker/connection_socket.h"

#include <string>

struct worker_state;

// Serves the requests that come on an accepted connection, until the client leaves or a bound
// runs out.
void serve_connection(worker_state &worker, connection_socket socket, std::string peer);
