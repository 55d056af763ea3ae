#pragma once
// The team's storage over WebDAV, through libcurl on one connection kept alive: folders made
// (MKCOL), files sent whole (PUT, which the server writes in one step), copied on the server
// (COPY, a whole folder in one request), removed (DELETE) and listed (PROPFIND, one level). TLS
// is verified against the system's certificates (Windows' own store there). The password goes to
// libcurl alone: it is never in an answer's words.
#include "app/remote_store.h"

#include <memory>

class webdav_store : public remote_store {
public:
    // `base`: "https://host/path", encoded, without a trailing slash.
    webdav_store(QByteArray base, QString user, QString password);
    ~webdav_store() override;
    webdav_store(const webdav_store &) = delete;
    webdav_store &operator=(const webdav_store &) = delete;

    store_answer make_folder(const QString &path) override;
    store_answer read_small(const QString &path, QByteArray &bytes) override;
    store_answer write_whole(const QString &path, const QByteArray &bytes) override;
    store_answer send_file(const std::filesystem::path &file, const QString &path, const std::function<void(std::uint64_t)> &sent) override;
    store_answer copy_file(const QString &from, const QString &to) override;
    store_answer copy_folder(const QString &from, const QString &to) override;
    store_answer remove(const QString &path, bool folder) override;
    store_answer members(const QString &path, std::map<QString, store_member> &found) override;

private:
    struct handle;
    std::unique_ptr<handle> curl_;
};

// The server's own words for a reply, for the brackets of a message: "HTTP 401 Unauthorized"
// from its page's title, or the status alone.
QString server_words(long status, const QByteArray &page);

// A URL's path encoded segment by segment ("a b/首页.html" → "a%20b/%E9%A6%96%E9%A1%B5.html").
QByteArray encoded_path(const QString &path);
