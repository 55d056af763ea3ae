#pragma once
// New remarks told to the team's group chat: for each folder whose designer set a group robot up
// (发到群聊…), at most one message every N minutes, a digest of what came in since the last one,
// sent off the window's thread. A platform's error is said once in the row's tooltip and the tray
// with the platform's own words, and nothing is lost: the next message catches up.
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

// Looks at every folder's remarks now, and sends what is due (tests; the window hears changes).
void check_chat_digests();
// Starts hearing when remarks change (the window, once it is up): a folder's remarks are read off
// the window's thread then, and a timer waits only for the N minutes or a platform's "later".
void start_chat_digests();
// The row's tooltip line: where its remarks go, or why they did not go. Empty when nowhere.
QString chat_tooltip(std::size_t position);
// The settings of the row's folder changed (or were turned off): a message under way is not
// waited for, a retry is dropped; turned on, what came before is not news to the group.
void chat_settings_changed(std::size_t position);

