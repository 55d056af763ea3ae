#pragma once
// Carrying a reply out once it is decided: the gzip form made first when the reply is of that
// form, then the head (with the body in the same write when it is in memory), then the rest of the
// body from disk (worker/body_sending.h). The session reads requests and decides their replies;
// this writes them. No Beast: plain Asio on the connection's socket, each write bounded by the
// write timeout through the watchdog.
#include "worker/body_sending.h"
#include "worker/find_requested.h"
#include "worker/reply.h"

#include <memory>
#include <optional>
#include <string>

struct worker_state;

class reply_carrier : public body_owner {
protected:
    explicit reply_carrier(worker_state &worker);

    // The reply to what was found (found_), decided now: `additions` are those its page carries.
    void reply_to_found(unsigned additions);
    void carry_out(reply decided);

    // What the session says: itself, kept alive while the reply goes; the reply to the request
    // when a wait ended with it no longer let in; the head about to go (for the log); a
    // compression under way; the reply gone.
    virtual std::shared_ptr<reply_carrier> carrier_self() = 0;
    virtual std::optional<requested> refused_now() = 0;
    virtual void head_going(const reply &going) = 0;
    virtual void compressing() = 0;
    virtual void reply_done(bool keep_alive) = 0;

    worker_state &worker_;
    boost::asio::steady_timer watchdog_;
    // What the request named (the file open while the reply reads from it, its facts as found,
    // its kept forms), and the request as its reply is decided.
    found found_;
    request_facts facts_;
    // The client is on this computer: over loopback the kernel hands a lent file's pages to the
    // client's socket by reference, and the client reads them when it will, long after the last
    // look at the file. Its files go as copies.
    bool client_here_ = false;

private:
    void send_gzip_form();
    void gzip_form_made(std::shared_ptr<const gzip_body> body);
    void send_head();

    bool still_the_version_sent() override;
    boost::asio::steady_timer &body_watchdog() override { return watchdog_; }
    std::chrono::seconds body_write_timeout() override;
    const open_file &body_file() override { return found_.file; }
    void body_sent() override;

    reply reply_;
    std::string head_;
    body_after_head after_;
};
