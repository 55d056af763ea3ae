#pragma once
// The types that the window, the registry and the server-list file share.
#include <QString>

#include <tuple>

// One server as the table shows it and the server-list file stores it: port, "address:port",
// folder served, port again.
using server_row = std::tuple<int, QString, QString, int>;

// A port written in decimal: the key under which the registry finds its worker.
inline QString port_text(int port)
{
    return QString::number(port);
}
