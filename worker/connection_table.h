#pragma once
// Every open connection of a worker, HTTP exchanges and event streams alike, so that a full worker
// can choose which one gives up its place, and the timeouts that tighten while it is nearly full.
#include "worker/connection_limits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// One open connection, whatever it carries.
class connection {
public:
    connection_slot slot;
    // Whom a private server let in on it (see access_verdict::person_id); 0 for anyone let in
    // while the server was open, and before any request.
    std::uint64_t person_id = 0;

    virtual ~connection() = default;
    // Gives up the place: the connection closes, and goes once its handlers have run.
    virtual void evict() = 0;
    // Whom it let in may no longer come in (a private server, an invitation withdrawn): it ends,
    // unless a request of theirs is waiting, which is then asked again and refused.
    virtual void access_withdrawn() { evict(); }
    // Brings `slot` up to date just before a choice is made.
    virtual void note_phase() {}

private:
    friend class connection_table;
    std::size_t place_ = 0; // where the table holds it
};

class connection_table {
public:
    void set_capacity(std::size_t most) { capacity_ = most; }
    std::size_t open_count() const { return open_.size(); }

    void add(connection *c);
    void remove(connection *c);

    // Ends at once every connection for which `which` holds, whatever it is doing (a request that
    // waits is refused instead): access to them was withdrawn.
    void end_where(const std::function<bool(const connection &)> &which);

    // At the cap, the least useful connection gives up its place to a new one, so accepting
    // never stops because of clients that make no progress.
    void make_room();

    // While most places are taken, the bounds shrink so that slow clients make room sooner.
    bool under_pressure() const { return open_.size() * 4 >= capacity_ * 3; }
    // How long a kept-alive connection may stay idle, or a request take to arrive whole.
    std::chrono::seconds idle_timeout() const;
    // How long a reply may stand still (no bytes taken by the client) before its connection is
    // closed: a phone on weak Wi-Fi keeps a download moving and is never cut off; a stalled one is.
    std::chrono::seconds write_timeout() const;

private:
    std::vector<connection *> open_;
    std::size_t leaving_ = 0;
    std::size_t capacity_ = 256;
};
