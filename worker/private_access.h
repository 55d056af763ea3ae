#pragma once
// Who may in while a server is private: the people the designer invited, each with a key of
// their own that arrives in a link's query (`?key=…`) and then in a cookie. Decided without a
// socket; the session asks before it looks for anything, so that a stranger learns nothing of
// what the folder holds.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What the decision looks at in a request.
struct access_request {
    std::string_view target;
    std::string_view cookie; // the Cookie field, as sent
    std::string_view client; // the address, for counting failures
    std::chrono::steady_clock::time_point now{};
};

struct access_verdict {
    enum class answer {
        open,    // the server is not private
        invited, // a valid key or cookie: served, never slowed
        refused, // 403
        slowed,  // 429: too many failures from this address of late
    };
    answer is = answer::open;
    // Who, for invited: the request log names them.
    std::string person;
    // Which invitation let them in (0 for anyone let in while the server was open): a withdrawn
    // one, or private turned on, ends what it had let in.
    std::uint64_t person_id = 0;
    // For a key that came in the query: the cookie to set (its name=value and attributes).
    std::string set_cookie;
};

class private_access {
public:
    // The cookie's name carries the port: browsers keep one jar per host, not per port.
    void set_port(int port);

    bool on() const { return on_; }
    void set_on(bool on) { on_ = on; }
    // Invites a person, or renames the one with this key.
    void invite(std::string key, std::string name);
    struct withdrawn {
        std::string name;
        std::uint64_t person_id = 0; // 0: the key was no one's
    };
    // Withdraws a key at once: neither its link nor its cookie gets in any more.
    withdrawn withdraw(std::string_view key);
    std::size_t invited_count() const { return people_.size(); }
    // Which invitation this key is (0 when it is no one's).
    std::uint64_t person_id_of(std::string_view key) const;

    access_verdict decide(const access_request &request);
    // Whether what was let in as `person_id` may still be served now: anything while the server
    // is open, and only a person still invited while it is private. Counts no failure.
    bool still_admits(std::uint64_t person_id) const;

    // Appends the target as the log and the window may show it: the value of every `key`
    // parameter, and any text that is an invited key however the target spells it (percent
    // escapes, another parameter, the path), masked.
    void append_masked_target(std::string &out, std::string_view target) const;

private:
    struct person {
        std::string key;
        std::string name;
        std::uint64_t id = 0;
    };
    struct failures {
        int count = 0;
        std::chrono::steady_clock::time_point first{};
        std::chrono::steady_clock::time_point slowed_until{};
    };

    // The person whose key this is, compared in constant time against every key.
    const person *holder_of(std::string_view key) const;
    // Makes room for another address in the failure table.
    void forget_old_failures(std::chrono::steady_clock::time_point now);

    bool on_ = false;
    std::uint64_t last_id_ = 0;
    std::string cookie_name_;
    std::vector<person> people_;
    std::unordered_map<std::string, failures> failures_;
};

// The value of the `key` parameter of a target's query; empty when there is none.
std::string_view key_in_target(std::string_view target);
// A cookie's value in a Cookie field; empty when it is not there.
std::string_view cookie_value(std::string_view cookie_field, std::string_view name);
