/*
 * Keeps the open connections in an unordered array, ends some of them on demand, and picks the
 * timeouts by how full it is. A connection told to end is marked as leaving and counted in
 * leaving_, yet stays in the array until remove is called for it. The pointers are not owned, so a
 * connection must be removed before it is destroyed.
 */
#include "worker/connection_table.h"

#include <algorithm>

namespace {

constexpr auto IDLE_TIMEOUT = std::chrono::seconds(5);
constexpr auto IDLE_TIMEOUT_UNDER_PRESSURE = std::chrono::seconds(2);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT_UNDER_PRESSURE = std::chrono::seconds(10);

} // namespace

void connection_table::add(connection *c)
{
    c->place_ = open_.size();
    open_.push_back(c);
}

void connection_table::remove(connection *c)
{
    // Removing a connection that is not in the table, or a second time, does nothing.
    if (c->place_ >= open_.size() || open_[c->place_] != c)
        return;
    if (c->slot.leaving)
        --leaving_;
    // The last connection fills the gap, so nothing else shifts: removing A from A, B, C leaves C,
    // B.
    open_.back()->place_ = c->place_;
    open_[c->place_] = open_.back();
    open_.pop_back();
}

void connection_table::end_where(const std::function<bool(const connection &)> &which)
{
    // Evicting closes, and the connection leaves the table later, once its handlers have run.
    for (connection *c : std::vector<connection *>(open_)) {
        if (!c->slot.leaving && which(*c)) {
            c->slot.leaving = true;
            ++leaving_;
            c->access_withdrawn();
        }
    }
}

void connection_table::make_room()
{
    // Those leaving do not count: with a capacity of 256, 256 open and one leaving, nobody is
    // ended.
    if (open_.size() - leaving_ < capacity_)
        return;
    std::vector<connection_slot *> slots;
    slots.reserve(open_.size());
    for (connection *c : open_) {
        c->note_phase();
        slots.push_back(&c->slot);
    }
    const connection_slot *victim = least_useful(slots);
    for (connection *c : open_) {
        if (&c->slot == victim) {
            // Marked before the call, so that no later choice picks or counts it again.
            c->slot.leaving = true;
            ++leaving_;
            c->access_withdrawn();
            return;
        }
    }
}

std::chrono::seconds connection_table::idle_timeout() const
{
    return under_pressure() ? IDLE_TIMEOUT_UNDER_PRESSURE : IDLE_TIMEOUT;
}

std::chrono::seconds connection_table::write_timeout() const
{
    return under_pressure() ? WRITE_TIMEOUT_UNDER_PRESSURE : WRITE_TIMEOUT;
}
