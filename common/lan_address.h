#pragma once
// The address under which colleagues reach this computer: the window shows it in every row and
// the worker announces it.
#include <string>

// The IPv4 address by which the local network reaches this computer, or "localhost".
// First the system is asked which address would carry traffic to the internet (a UDP connect,
// which sends nothing). Without a route there (an office network or a phone hotspot without
// internet), the best address of an active interface is taken instead: private ranges before
// others, real adapters before those of virtual machines, containers and tunnels, link-local last.
// Never waits on the network.
std::string get_computers_ip();
