#include "worker/window_commands.h"

#include "common/worker_protocol.h"
#include "worker/event_stream.h"
#include "worker/folder_changes.h"
#include "worker/http_fields.h"
#include "worker/page_additions.h"
#include "worker/versions.h"
#include "worker/version_views.h"
#include "worker/worker_state.h"

#include <string>

namespace {

void answer(worker_state &worker, std::string_view text, std::string_view rest = {})
{
    worker.answers.write(std::string(text).append(rest).append("\n"));
}

// What an addition turned on or off changes: no page goes out with the other set any more, and
// the pages' streams stay open while anything is on, and end once nothing is.
void additions_changed(worker_state &worker, page_additions before)
{
    worker.pages.forget();
    if (before == 0 && worker.additions() != 0)
        keep_streams_alive(worker);
    if (before != 0 && worker.additions() == 0) {
        worker.events.heartbeat.cancel();
        tell_event_streams(worker, STOP_EVENT, true);
    }
}

void switch_live_reload(worker_state &worker, bool on)
{
    if (on != worker.live_reload) {
        const page_additions before = worker.additions();
        worker.live_reload = on;
        if (!watch_as_needed(worker))
            answer(worker, LIVE_RELOAD_UNWATCHED_ANSWER);
        additions_changed(worker, before);
    }
    // The window and the tests learn here that the change took effect: once the folder's files
    // have been read, which every change is compared with.
    after_first_look(worker, [on](worker_state &w) { answer(w, on ? LIVE_RELOAD_ON_ANSWER : LIVE_RELOAD_OFF_ANSWER); });
}

void switch_review(worker_state &worker, bool on)
{
    if (on != worker.review.on) {
        const page_additions before = worker.additions();
        worker.review.on = on;
        watch_as_needed(worker);
        additions_changed(worker, before);
        // Each remark records the version it was made against.
        if (on)
            find_export_time(worker);
    }
    after_first_look(worker, [on](worker_state &w) { answer(w, on ? REVIEW_ON_ANSWER : REVIEW_OFF_ANSWER); });
}

void switch_versions(worker_state &worker, bool on)
{
    if (on != worker.versions.on) {
        const page_additions before = worker.additions();
        worker.versions.on = on;
        watch_as_needed(worker);
        additions_changed(worker, before);
        // The export as it is now is the first version kept, once its files have been read.
        if (on)
            after_first_look(worker, keep_a_version);
    }
    after_first_look(worker, [on](worker_state &w) { answer(w, on ? VERSIONS_ON_ANSWER : VERSIONS_OFF_ANSWER); });
}

// The window changed remarks (a reply, a state, a deletion): every open page looks again.
void remarks_changed(worker_state &worker)
{
    forget_remark_lists(worker.review);
    if (worker.review.on)
        tell_event_streams(worker, remarks_event_for_every_page(), false);
}

void switch_private(worker_state &worker, bool on)
{
    worker.access.set_on(on);
    // Whatever was let in while the server was open goes: downloads, kept-alive connections and
    // live reload's streams alike. Invited people's browsers connect again with their cookie.
    if (on)
        worker.connections.end_where([](const connection &c) { return c.person_id == 0; });
    watch_as_needed(worker);
    answer(worker, on ? PRIVATE_ON_ANSWER : PRIVATE_OFF_ANSWER);
    if (on)
        find_export_time(worker);
}

// "KEY NAME", the name being the rest of the line.
void invite(worker_state &worker, std::string_view key_and_name)
{
    const std::size_t blank = key_and_name.find(' ');
    if (blank == 0 || blank == std::string_view::npos || blank + 1 == key_and_name.size())
        return;
    const std::string_view name = key_and_name.substr(blank + 1);
    worker.access.invite(std::string(key_and_name.substr(0, blank)), std::string(name));
    answer(worker, INVITED_ANSWER, name);
}

// What the key let in ends at once, downloads and streams included.
void withdraw(worker_state &worker, std::string_view key)
{
    const private_access::withdrawn gone = worker.access.withdraw(key);
    if (gone.person_id != 0)
        worker.connections.end_where([id = gone.person_id](const connection &c) { return c.person_id == id; });
    answer(worker, WITHDRAWN_ANSWER, gone.name);
}

struct window_command {
    std::string_view text;
    // A command that ends in a blank takes the rest of the line.
    void (*obey)(worker_state &worker, std::string_view rest);
};

constexpr window_command COMMANDS[] = {
    {LIVE_RELOAD_ON_COMMAND, [](worker_state &worker, std::string_view) { switch_live_reload(worker, true); }},
    {LIVE_RELOAD_OFF_COMMAND, [](worker_state &worker, std::string_view) { switch_live_reload(worker, false); }},
    {REVIEW_ON_COMMAND, [](worker_state &worker, std::string_view) { switch_review(worker, true); }},
    {REVIEW_OFF_COMMAND, [](worker_state &worker, std::string_view) { switch_review(worker, false); }},
    {VERSIONS_ON_COMMAND, [](worker_state &worker, std::string_view) { switch_versions(worker, true); }},
    {VERSIONS_OFF_COMMAND, [](worker_state &worker, std::string_view) { switch_versions(worker, false); }},
    {VERSIONS_LIMIT_COMMAND, [](worker_state &worker, std::string_view gigabytes) { set_versions_limit(worker, trim_blanks(gigabytes)); }},
    {REMARKS_CHANGED_COMMAND, [](worker_state &worker, std::string_view) { remarks_changed(worker); }},
    {PRIVATE_ON_COMMAND, [](worker_state &worker, std::string_view) { switch_private(worker, true); }},
    {PRIVATE_OFF_COMMAND, [](worker_state &worker, std::string_view) { switch_private(worker, false); }},
    {INVITE_COMMAND, invite},
    {LAST_VISIT_COMMAND, note_last_visit},
    {WITHDRAW_COMMAND, withdraw},
    {HOSTS_COMMAND, [](worker_state &worker, std::string_view names) { worker.host_names = names_with(names); }},
};

} // namespace

void obey(worker_state &worker, std::string_view line)
{
    for (const window_command &command : COMMANDS) {
        if (command.text.ends_with(' ') ? line.starts_with(command.text) : line == command.text) {
            command.obey(worker, line.substr(command.text.size()));
            return;
        }
    }
}
