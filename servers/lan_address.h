#pragma once
#include <string>

// The IPv4 address by which the local network reaches this computer, or "localhost".
// Never waits on the network: the probe's UDP connect only asks the system for a route.
std::string get_computers_ip();
