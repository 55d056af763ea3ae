#pragma once
// Whether a worker could open a port right now, asked before a random port is handed out.

// True when a listening socket could be bound to this port on every IPv4 interface right now.
bool port_is_free(int port);
