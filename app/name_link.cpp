/*
 * Finds which of the computer's own names leads to its LAN address and builds a row's link from
 * it. A lookup gathers the names on the calling thread, resolves them on a thread of its own, and
 * posts the result back to the application object's thread. The shared state has no lock, so
 * lookups must be started and links built on that thread.
 */
#include "app/name_link.h"

#include "app/window_seam.h"
#include "app/links.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

struct name_lookup_state {
    // The name found to lead here; empty while none does.
    QString found_name;
    // Lookups under way count, so that an older one answering late does not win.
    int lookups = 0;
};

name_lookup_state &lookup_state()
{
    static name_lookup_state state;
    return state;
}

const auto usual_resolve_name = [](const QString &name) {
#ifdef _WIN32
    // Winsock must be started in this process before it looks anything up (it counts its starts).
    static const bool winsock = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    // A failed start is remembered as well, so later calls give an empty list without retrying.
    if (!winsock)
        return std::vector<QString>{};
#endif
    std::vector<QString> addresses;
    addrinfo wanted{};
    wanted.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    wanted.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name.toUtf8().constData(), nullptr, &wanted, &found) != 0)
        return addresses;
    for (const addrinfo *at = found; at; at = at->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        // The cast holds because the hints ask for AF_INET alone.
        const auto *address = reinterpret_cast<const sockaddr_in *>(at->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            addresses.push_back(QString::fromLatin1(text));
    }
    freeaddrinfo(found);
    return addresses;
};

// The stand-in or the usual way, taken on the window's thread for a lookup's own thread.
std::function<std::vector<QString>(const QString &name)> name_resolver()
{
    // Returned as a copy, so the lookup's thread never reads the seam itself.
    if (seam().resolve_name)
        return seam().resolve_name;
    return usual_resolve_name;
}

} // namespace

std::vector<QString> resolve_name(const QString &name)
{
    return name_resolver()(name);
}

std::optional<QString> name_for_links(const std::vector<name_lookup> &tried, const QString &lan_address)
{
    if (lan_address.isEmpty() || lan_address == QStringLiteral("localhost"))
        return std::nullopt;
    // Addresses are compared as text, so both sides must be in plain dotted form.
    for (const name_lookup &lookup : tried) {
        if (!lookup.name.isEmpty() && std::find(lookup.addresses.begin(), lookup.addresses.end(), lan_address) != lookup.addresses.end())
            return lookup.name;
    }
    return std::nullopt;
}

std::vector<QString> computer_names()
{
#ifdef _WIN32
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    return {QString::fromWCharArray(name, int(size))};
#else
    char name[256] = {};
    // One byte is held back so that a name cut short still ends in a zero.
    if (gethostname(name, sizeof name - 1) != 0 || !*name)
        return {};
    // "box.lan" is cut to "box", which gives "box.local" and then "box".
    const QString host = QString::fromUtf8(name).section(QLatin1Char('.'), 0, 0);
    // mDNS first: the plain name often leads only to this computer's own loopback.
    return {host + QStringLiteral(".local"), host};
#endif
}

void look_up_computer_name(const QString &lan_address)
{
    // If lookup 1 answers after lookup 2 has started, 1 no longer equals 2 and its result is
    // dropped.
    const int mine = ++lookup_state().lookups;
    const std::vector<QString> names = computer_names();
    auto resolve = name_resolver();
    QThread *lookup = QThread::create([names, lan_address, mine, resolve] {
        std::vector<name_lookup> tried;
        for (const QString &name : names)
            tried.push_back({name, resolve(name)});
        const QString found = name_for_links(tried, lan_address).value_or(QString());
        // Queued to the application's thread; an empty result is stored too, so a newest lookup
        // that finds nothing clears the earlier name.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [found, mine] {
            if (mine == lookup_state().lookups)
                lookup_state().found_name = found;
        });
    });
    QObject::connect(lookup, &QThread::finished, lookup, &QObject::deleteLater);
    lookup->start();
}

QString computer_name_link(const server_row &row)
{
    if (lookup_state().found_name.isEmpty())
        return {};
    QString link = server_link(row);
    const QString address = row.address;
    return link.replace(QStringLiteral("http://") + address, QStringLiteral("http://%1:%2").arg(lookup_state().found_name).arg(row.port));
}
