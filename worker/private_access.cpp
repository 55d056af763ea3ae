#include "worker/private_access.h"

#include "common/hex_digit.h"
#include "common/worker_protocol.h"
#include "worker/http_fields.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// An address that fails this often within FAILURE_WINDOW is slowed for SLOWED_FOR: enough for a
// mistyped link or two. The 429 keeps a careless or curious address from filling the log and
// costs a guesser time; it is not what keeps strangers out. Keys are checked before it, so an
// invited browser is never slowed, and a key of 192 bits from the system's secure random source
// cannot be guessed at any rate, from one address or from thousands (which it does not slow).
constexpr int MOST_FAILURES = 20;
constexpr auto FAILURE_WINDOW = std::chrono::minutes(1);
constexpr auto SLOWED_FOR = std::chrono::minutes(1);
// Addresses whose failures are remembered; older ones go first past this.
constexpr std::size_t MOST_ADDRESSES = 4096;
// No key is longer; a longer one is no key and costs no comparison.
constexpr std::size_t LONGEST_KEY = 128;
constexpr std::string_view COOKIE_ATTRIBUTES = "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"; // 30 days

// Takes as long whatever the bytes, and wherever they first differ.
bool same_secret(std::string_view a, std::string_view b)
{
    unsigned difference = a.size() != b.size() ? 1u : 0u;
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= unsigned(x ^ y);
    }
    return difference == 0;
}

// Calls `each` on every piece of `text` between separators until it returns true; whether one did.
template <typename Each> bool any_piece(std::string_view text, char separator, Each each)
{
    for (;;) {
        const std::size_t end = text.find(separator);
        if (each(text.substr(0, end)))
            return true;
        if (end == std::string_view::npos)
            return false;
        text.remove_prefix(end + 1);
    }
}

// The value of a query's "key=" pair; nothing for any other pair.
std::optional<std::string_view> key_of_pair(std::string_view pair)
{
    if (!pair.starts_with(KEY_PARAMETER) || pair.size() <= KEY_PARAMETER.size() || pair[KEY_PARAMETER.size()] != '=')
        return std::nullopt;
    return pair.substr(KEY_PARAMETER.size() + 1);
}

} // namespace

void private_access::set_port(int port)
{
    cookie_name_ = private_cookie_name(port);
}

void private_access::invite(std::string key, std::string name)
{
    for (person &someone : people_) {
        if (someone.key == key) {
            someone.name = std::move(name);
            return;
        }
    }
    people_.push_back({std::move(key), std::move(name), ++last_id_});
}

private_access::withdrawn private_access::withdraw(std::string_view key)
{
    const auto found = std::find_if(people_.begin(), people_.end(), [key](const person &p) { return p.key == key; });
    if (found == people_.end())
        return {};
    withdrawn gone{std::move(found->name), found->id};
    people_.erase(found);
    return gone;
}

bool private_access::still_admits(std::uint64_t person_id) const
{
    if (!on_)
        return true;
    return person_id != 0
        && std::any_of(people_.begin(), people_.end(), [person_id](const person &p) { return p.id == person_id; });
}

std::uint64_t private_access::person_id_of(std::string_view key) const
{
    const person *holder = holder_of(key);
    return holder ? holder->id : 0;
}

const private_access::person *private_access::holder_of(std::string_view key) const
{
    if (key.empty() || key.size() > LONGEST_KEY)
        return nullptr;
    // Every key is compared, so that the time taken tells nothing of which one is near.
    const person *holder = nullptr;
    for (const person &someone : people_) {
        if (same_secret(someone.key, key))
            holder = &someone;
    }
    return holder;
}

void private_access::forget_old_failures(std::chrono::steady_clock::time_point now)
{
    if (failures_.size() < MOST_ADDRESSES)
        return;
    std::erase_if(failures_, [now](const auto &entry) {
        return now - entry.second.first > FAILURE_WINDOW && now >= entry.second.slowed_until;
    });
    if (failures_.size() < MOST_ADDRESSES)
        return;
    // Still full: the quarter of the addresses not being slowed whose failures began longest ago
    // go. A slowed address is never dropped, or a flood from many addresses would set it free.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> free_ones;
    for (const auto &[client, from] : failures_) {
        if (now >= from.slowed_until)
            free_ones.emplace_back(from.first, client);
    }
    const std::size_t dropped = std::min(free_ones.size(), MOST_ADDRESSES / 4);
    std::nth_element(free_ones.begin(), free_ones.begin() + std::ptrdiff_t(dropped), free_ones.end());
    for (std::size_t i = 0; i < dropped; ++i)
        failures_.erase(free_ones[i].second);
}

access_verdict private_access::decide(const access_request &request)
{
    if (!on_)
        return {};
    const std::string_view key = key_in_target(request.target);
    if (const person *holder = holder_of(key))
        return {access_verdict::answer::invited, holder->name, holder->id,
                cookie_name_ + '=' + holder->key + std::string(COOKIE_ATTRIBUTES)};
    if (const person *holder = holder_of(cookie_value(request.cookie, cookie_name_)))
        return {access_verdict::answer::invited, holder->name, holder->id, {}};

    forget_old_failures(request.now);
    auto counted = failures_.find(std::string(request.client));
    if (counted == failures_.end()) {
        // A table full of slowed addresses has no room to count another: it is refused all the same.
        if (failures_.size() >= MOST_ADDRESSES)
            return {access_verdict::answer::refused, {}, 0, {}};
        counted = failures_.emplace(std::string(request.client), failures{}).first;
    }
    failures &from = counted->second;
    if (request.now < from.slowed_until)
        return {access_verdict::answer::slowed, {}, 0, {}};
    if (from.count == 0 || request.now - from.first > FAILURE_WINDOW)
        from = {0, request.now, {}};
    if (++from.count >= MOST_FAILURES) {
        from.count = 0;
        from.slowed_until = request.now + SLOWED_FOR;
    }
    return {access_verdict::answer::refused, {}, 0, {}};
}

std::string_view key_in_target(std::string_view target)
{
    const std::size_t query = target.find('?');
    std::string_view key;
    if (query != std::string_view::npos) {
        any_piece(target.substr(query + 1), '&', [&key](std::string_view pair) {
            const std::optional<std::string_view> value = key_of_pair(pair);
            key = value.value_or(std::string_view());
            return value.has_value();
        });
    }
    return key;
}

void private_access::append_masked_target(std::string &out, std::string_view target) const
{
    // Every request is logged: one with nothing to mask costs a copy and no more.
    if (people_.empty() && target.find('?') == std::string_view::npos) {
        out.append(target);
        return;
    }
    std::vector<bool> hidden(target.size(), false);
    const auto hide = [&hidden](std::size_t from, std::size_t to) {
        std::fill(hidden.begin() + std::ptrdiff_t(from), hidden.begin() + std::ptrdiff_t(to), true);
    };
    // Every key parameter's value, a key or a guess.
    if (const std::size_t query = target.find('?'); query != std::string_view::npos) {
        std::size_t at = query + 1;
        any_piece(target.substr(at), '&', [&](std::string_view pair) {
            if (key_of_pair(pair))
                hide(at + KEY_PARAMETER.size() + 1, at + pair.size());
            at += pair.size() + 1;
            return false;
        });
    }
    // Every invited key, in the target as it came or with its percent escapes undone (as often as
    // they were applied): each byte remembers the span of the target it was spelled with.
    struct spelled {
        char byte;
        std::size_t from, to;
    };
    std::vector<spelled> text;
    if (!people_.empty()) {
        text.reserve(target.size());
        for (std::size_t i = 0; i < target.size(); ++i)
            text.push_back({target[i], i, i + 1});
    }
    for (bool decoded = !text.empty(); decoded;) {
        decoded = false;
        std::vector<spelled> next;
        next.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const int high = i + 2 < text.size() && text[i].byte == '%' ? hex_digit(text[i + 1].byte) : -1;
            const int low = high >= 0 ? hex_digit(text[i + 2].byte) : -1;
            if (low >= 0) {
                next.push_back({char(high * 16 + low), text[i].from, text[i + 2].to});
                i += 2;
                decoded = true;
            } else {
                next.push_back(text[i]);
            }
        }
        text.swap(next);
    }
    for (const person &someone : people_) {
        const std::string_view key = someone.key;
        if (key.empty() || key.size() > text.size())
            continue;
        for (std::size_t i = 0; i + key.size() <= text.size(); ++i) {
            std::size_t same = 0;
            while (same < key.size() && text[i + same].byte == key[same])
                ++same;
            if (same == key.size())
                hide(text[i].from, text[i + key.size() - 1].to);
        }
    }
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (!hidden[i]) {
            out += target[i];
        } else if (i == 0 || !hidden[i - 1]) {
            out += "***";
        }
    }
}

std::string_view cookie_value(std::string_view cookie_field, std::string_view name)
{
    std::string_view value;
    any_piece(cookie_field, ';', [&](std::string_view piece) {
        const std::string_view pair = trim_blanks(piece);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || trim_blanks(pair.substr(0, equals)) != name)
            return false;
        value = trim_blanks(pair.substr(equals + 1));
        return true;
    });
    return value;
}
