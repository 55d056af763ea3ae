#include "worker/private_access.h"

#include "common/worker_protocol.h"
#include "worker/http_util.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// An address that fails this often within FAILURE_WINDOW is slowed for SLOWED_FOR: enough for a
// mistyped link or two, far too few to guess a key.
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
    people_.push_back({std::move(key), std::move(name)});
}

std::string private_access::withdraw(std::string_view key)
{
    const auto found = std::find_if(people_.begin(), people_.end(), [key](const person &p) { return p.key == key; });
    if (found == people_.end())
        return {};
    std::string name = std::move(found->name);
    people_.erase(found);
    return name;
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
    if (failures_.size() >= MOST_ADDRESSES)
        failures_.clear();
}

access_verdict private_access::decide(const access_request &request)
{
    if (!on_)
        return {};
    const std::string_view key = key_in_target(request.target);
    if (const person *holder = holder_of(key))
        return {access_verdict::answer::invited, holder->name, cookie_name_ + '=' + holder->key + std::string(COOKIE_ATTRIBUTES)};
    if (const person *holder = holder_of(cookie_value(request.cookie, cookie_name_)))
        return {access_verdict::answer::invited, holder->name, {}};

    forget_old_failures(request.now);
    failures &from = failures_[std::string(request.client)];
    if (request.now < from.slowed_until)
        return {access_verdict::answer::slowed, {}, {}};
    if (from.count == 0 || request.now - from.first > FAILURE_WINDOW)
        from = {0, request.now, {}};
    if (++from.count >= MOST_FAILURES) {
        from.count = 0;
        from.slowed_until = request.now + SLOWED_FOR;
    }
    return {access_verdict::answer::refused, {}, {}};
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

void append_masked_target(std::string &masked, std::string_view target)
{
    const std::size_t query = target.find('?');
    masked.append(target.substr(0, query == std::string_view::npos ? query : query + 1));
    if (query == std::string_view::npos)
        return;
    bool first = true;
    any_piece(target.substr(query + 1), '&', [&](std::string_view pair) {
        if (!std::exchange(first, false))
            masked += '&';
        if (key_of_pair(pair))
            masked.append(KEY_PARAMETER).append("=***");
        else
            masked.append(pair);
        return false;
    });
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
