#pragma once

// True when a listening socket could be bound to this port on every IPv4 interface right now.
bool port_is_free(int port);
