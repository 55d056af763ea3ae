#pragma once
// A WebDAV server as publishing speaks to it, through libcurl on one connection kept alive:
// folders made (MKCOL), files sent whole (PUT), copied on the server (COPY), and a folder's
// members read (PROPFIND, one level). TLS is verified against the system's certificates (Windows'
// own store there). The password goes to libcurl alone: it is never in an error's words.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// What the server answered, or why nothing came.
struct dav_answer {
    long status = 0;
    QByteArray body;
    QString failure; // the connection's trouble: timeout, certificate, refused
    enum class trouble { none, timeout, certificate, connection, cancelled };
    trouble why = trouble::none;
    bool ok() const { return failure.isEmpty() && status >= 200 && status < 300; }
};

// A member of a folder, as PROPFIND gives it: its path below the folder asked, and its size.
struct dav_member {
    bool folder = false;
    std::uint64_t size = 0;
};

class webdav {
public:
    webdav(QString user, QString password);
    ~webdav();
    webdav(const webdav &) = delete;
    webdav &operator=(const webdav &) = delete;

    dav_answer make_folder(const QByteArray &url);
    dav_answer get(const QByteArray &url);
    dav_answer put_bytes(const QByteArray &url, const QByteArray &bytes);
    // `sent` hears of every piece that goes, for the progress.
    dav_answer put_file(const std::filesystem::path &file, const QByteArray &url, const std::function<void(std::uint64_t)> &sent);
    dav_answer copy(const QByteArray &from, const QByteArray &to);
    // A whole folder copied on the server, never over one that is there (412 then).
    dav_answer copy_folder(const QByteArray &from, const QByteArray &to);
    dav_answer remove(const QByteArray &url);
    // The members of a folder (their names, "/" ending a folder's), one level down.
    dav_answer members(const QByteArray &url, std::map<QString, dav_member> &found);

    // Set from any thread: what is under way stops as soon as libcurl next asks.
    std::atomic<bool> cancel{false};

private:
    struct handle;
    std::unique_ptr<handle> curl_;
};

// A URL's path encoded segment by segment ("a b/首页.html" → "a%20b/%E9%A6%96%E9%A1%B5.html").
QByteArray encoded_path(const QString &path);
