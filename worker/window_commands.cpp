#include "worker/window_commands.h"

#include "common/worker_protocol.h"
#include "worker/folder_changes.h"
#include "worker/worker_state.h"

#include <string>

namespace {

// "KEY NAME", the name being the rest of the line.
void invite(worker_state &worker, std::string_view key_and_name)
{
    const std::size_t blank = key_and_name.find(' ');
    if (blank == 0 || blank == std::string_view::npos || blank + 1 == key_and_name.size())
        return;
    const std::string name(key_and_name.substr(blank + 1));
    worker.access.invite(std::string(key_and_name.substr(0, blank)), name);
    worker.answers.write(std::string(INVITED_ANSWER) + name + "\n");
}

void withdraw(worker_state &worker, std::string_view key)
{
    const std::string name = worker.access.withdraw(key);
    worker.answers.write(std::string(WITHDRAWN_ANSWER) + name + "\n");
}

} // namespace

void obey(worker_state &worker, std::string_view line)
{
    if (line == LIVE_RELOAD_ON_COMMAND)
        set_live_reload(worker, true);
    else if (line == LIVE_RELOAD_OFF_COMMAND)
        set_live_reload(worker, false);
    else if (line == PRIVATE_ON_COMMAND)
        set_private(worker, true);
    else if (line == PRIVATE_OFF_COMMAND)
        set_private(worker, false);
    else if (line.starts_with(INVITE_COMMAND))
        invite(worker, line.substr(INVITE_COMMAND.size()));
    else if (line.starts_with(WITHDRAW_COMMAND))
        withdraw(worker, line.substr(WITHDRAW_COMMAND.size()));
}
