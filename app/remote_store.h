#pragma once
// The team's storage as publishing uses it, whatever it speaks (WebDAV, SFTP): folders made,
// files sent whole, small files read and switched in one step, copies made on the server where it
// can, a folder's members listed with their sizes. Paths are below the target's base, with "/"
// between their parts and nothing encoded ("原型/v2/首 页.html"); each kind of store spells them
// for its own protocol.
//
// Stores work on threads of their own, several at once, which end together when a publish ends.
// What they read (a server's words, listings, addresses) is read by hand, never with Qt's regular
// expressions: in the Windows build their per-thread cleanup corrupts memory when threads end
// together, and the program crashes at random.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

struct store_answer {
    enum class result {
        done,
        exists,      // a folder made, or a copy, where one already is
        missing,     // no such file or folder (or its parent)
        denied,      // a wrong user or password, or no right to write
        full,        // no space left on the server
        unsupported, // the server cannot do this (a copy on the server): do it another way
        refused,     // any other refusal
        timeout,
        certificate, // TLS that does not verify
        host_key,    // an SSH host key that is not the one confirmed
        connection,
        cancelled,
    };
    result is = result::done;
    QString words; // the server's or the library's own, for the brackets of a message
    bool ok() const { return is == result::done; }
};

struct store_member {
    bool folder = false;
    std::uint64_t size = 0;
    // Where a symbolic link leads, as it was written; empty for anything else.
    QString link;
};

class remote_store {
public:
    virtual ~remote_store() = default;

    // done when made, exists when it was there already.
    virtual store_answer make_folder(const QString &path) = 0;
    virtual store_answer read_small(const QString &path, QByteArray &bytes) = 0;
    // Readers see the old bytes or the new, never a part.
    virtual store_answer write_whole(const QString &path, const QByteArray &bytes) = 0;
    // `sent` hears of every piece that goes, for the progress.
    virtual store_answer send_file(const std::filesystem::path &file, const QString &path, const std::function<void(std::uint64_t)> &sent) = 0;
    // On the server, without the bytes crossing the network; unsupported where it cannot.
    virtual store_answer copy_file(const QString &from, const QString &to) = 0;
    // A whole folder, never over one that is there (exists then).
    virtual store_answer copy_folder(const QString &from, const QString &to) = 0;
    // Whether it makes symbolic links (link_files).
    virtual bool makes_links() const { return false; }
    // Each of `links` (where it leads, relative to its folder; its path), all in one folder, made a
    // symbolic link, in as few requests as the protocol allows; `made` says which are there as
    // asked afterwards. A web server that follows links (Apache's default FollowSymLinks or
    // SymLinksIfOwnerMatch, nginx's) then serves the file each leads to.
    virtual store_answer link_files(const std::vector<std::pair<QString, QString>> &links, std::vector<bool> &made)
    {
        made.assign(links.size(), false);
        return {store_answer::result::unsupported, {}};
    }
    virtual store_answer remove(const QString &path, bool folder) = 0;
    // The members of a folder, one level down, by name ("/" ends a folder's).
    virtual store_answer members(const QString &path, std::map<QString, store_member> &found) = 0;
    // The names in a folder alone, where that costs less than members() (over SFTP, a listing of
    // kinds reads each link in the folder, a round trip each).
    virtual store_answer names_in(const QString &path, std::set<QString> &names)
    {
        std::map<QString, store_member> found;
        const store_answer answer = members(path, found);
        for (const auto &[name, facts] : found)
            names.insert(name);
        return answer;
    }

    // The key the server identified itself with, where the protocol has one ("SHA256:…" for
    // SSH), once it has been asked; empty otherwise.
    virtual QString host_key_seen() const { return {}; }

    // A flag set from any thread: what is under way stops as soon as the library next asks.
    void stop_when(std::atomic<bool> *flag) { stop_ = flag ? flag : &never_; }

protected:
    std::atomic<bool> &stop() { return *stop_; }

private:
    std::atomic<bool> never_{false};
    std::atomic<bool> *stop_ = &never_;
};
