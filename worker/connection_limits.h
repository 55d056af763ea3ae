#pragma once
// How many connections the worker holds, and which one gives up its place when it is full, so
// that no client, idle or slow, can keep another from being served.
#include <chrono>
#include <vector>

enum class connection_phase { idle, reading, writing };

// What the worker knows of one connection for that choice.
struct connection_slot {
    connection_phase phase = connection_phase::idle;
    // When the current phase began: idle since the last reply, reading since the request began.
    std::chrono::steady_clock::time_point since{};
    // When the reply last moved (bytes taken by the client).
    std::chrono::steady_clock::time_point progress{};
    // Already closing: it holds a place only until its handlers have run.
    bool leaving = false;
};

// The least useful connection to keep: the kept-alive one idle longest, else the one whose request
// header began longest ago and is still incomplete, else the reply that has moved least recently.
// Nothing when every one is leaving already.
connection_slot *least_useful(const std::vector<connection_slot *> &slots);

// Raises this process's descriptor limit to the most the system allows and returns how many
// connections fit in it, each with a file open beside its socket.
int connection_capacity();
