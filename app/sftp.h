#pragma once
// The team's storage over SFTP, through libcurl (libssh2) on one SSH connection kept alive. The
// server is known by its host key, confirmed once by the designer ("SHA256:…", as OpenSSH prints
// it): any other key ends the connection before a password or a key is offered. SFTP copies
// nothing on the server, and libssh2 speaks neither of OpenSSH's extensions that would
// (copy-data, hardlink@openssh.com): an unchanged file becomes a symbolic link to where its bytes
// already are, where the server makes links (OpenSSH on Linux and the BSDs), and is sent again
// where it does not (OpenSSH on Windows without the right to make them). OpenSSH will not rename
// over a file, so a small file is switched by writing it beside its place and moving it in right
// after the old one goes.
#include "app/remote_store.h"

#include <memory>
#include <optional>
#include <utility>

struct sftp_login {
    QString user;
    QString password;  // or the key file's passphrase
    QString key_file;  // empty: the password
    QString host_key;  // "SHA256:…"; empty: none confirmed yet
};

class sftp_store : public remote_store {
public:
    // `base`: "sftp://host[:port]/path", encoded, without a user or a trailing slash.
    sftp_store(QByteArray base, sftp_login login);
    ~sftp_store() override;
    sftp_store(const sftp_store &) = delete;
    sftp_store &operator=(const sftp_store &) = delete;

    QString host_key_seen() const override;

    store_answer make_folder(const QString &path) override;
    store_answer read_small(const QString &path, QByteArray &bytes) override;
    store_answer write_whole(const QString &path, const QByteArray &bytes) override;
    store_answer send_file(const std::filesystem::path &file, const QString &path, const std::function<void(std::uint64_t)> &sent) override;
    store_answer copy_file(const QString &from, const QString &to) override;
    store_answer copy_folder(const QString &from, const QString &to) override;
    bool makes_links() const override { return true; }
    store_answer link_files(const std::vector<std::pair<QString, QString>> &links, std::vector<bool> &made) override;
    store_answer remove(const QString &path, bool folder) override;
    store_answer members(const QString &path, std::map<QString, store_member> &found) override;
    store_answer names_in(const QString &path, std::set<QString> &names) override;

private:
    bool short_of_space_for(const QString &path, std::uint64_t size);
    struct handle;
    std::unique_ptr<handle> curl_;
};

// OpenSSH's fingerprint of a host key as the server sends it: "SHA256:" and the digest in base64
// without padding.
QString host_key_fingerprint(const QByteArray &key);

// What a listing line says ("-rw-r--r--  1 u g  1234 Dec 17 06:53 首 页.html", or a link's
// "lrwxrwxrwx … 首 页.html -> ../v1/首 页.html"); nothing for a line that is none of these, or is
// "." or "..".
std::optional<std::pair<QString, store_member>> read_listing_line(const QString &line);
