#pragma once
// The types that the window, the registry and the server-list file share.
#include <QString>

// One server as the table shows it and the server-list file stores it, in this order.
struct server_row {
    int port = 0;
    QString address; // "address:port", as colleagues reach it
    QString folder;  // as chosen, never normalised
    int port_again = 0;

    bool operator==(const server_row &) const = default;
};

// A port written in decimal: the key under which the registry finds its worker.
inline QString port_text(int port)
{
    return QString::number(port);
}
