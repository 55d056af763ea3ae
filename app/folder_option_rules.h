#pragma once
// A folder's options, each described once: its name where it is kept, how it is until the
// designer chooses, what a worker is told of it, and how the row menu offers it. The registry,
// the store, the menu and the launch of a server all read this table; a new option is a value
// of `folder_option` and a row here (and, for what the workers do, its command). Below them the
// settings that are more than on or off, which the window alone uses and keeps beside them.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

enum class folder_option { live_reload, collect_remarks, keep_versions, only_invited };
inline constexpr std::size_t FOLDER_OPTION_COUNT = 4;

struct folder_option_rule {
    folder_option option;
    // Its name in the program database.
    std::string_view key;
    // As it is until the designer chooses...
    bool fallback = false;
    // ...unless it follows another option until then (versions follow remarks, which point at them).
    std::optional<folder_option> follows;
    // What a running worker is told; the flag a worker starts with when it is on (none: told once
    // it runs).
    std::string_view on_command, off_command, start_flag;
    // The row menu's checkable item, and what the window says when the choice could not be kept.
    const char *menu_text;
    const char *tooltip;
    const char *not_kept;
    // Offered only while the server runs (a stopped row's menu says why it stopped instead).
    bool needs_running = true;
};

const std::array<folder_option_rule, FOLDER_OPTION_COUNT> &folder_option_rules();
const folder_option_rule &rule_of(folder_option option);
// Every option of one folder or worker, by its place in the table.
using folder_option_set = std::array<bool, FOLDER_OPTION_COUNT>;
inline bool &option_in(folder_option_set &set, folder_option option) { return set[std::size_t(option)]; }
inline bool option_in(const folder_option_set &set, folder_option option) { return set[std::size_t(option)]; }

// A folder's settings that are more than on or off: where its new remarks go in a group chat,
// where it is published, and who is invited with a link of their own. Set in a dialog of their own
// from the row menu. The invited people's record also holds whether only they may come in (the
// option only_invited), so that the option and its people are kept, and fail to be read, together.
enum class folder_setting { chat, publish, invited };
inline constexpr std::size_t FOLDER_SETTING_COUNT = 3;

struct folder_setting_rule {
    folder_setting setting;
    // Its name in the program database, where each folder's is one JSON object.
    std::string_view key;
    // The row menu's item that opens its dialog; the tooltip may take what the setting fills in.
    const char *menu_text;
    const char *tooltip;
    // Offered only while the folder's servers have this option on (nothing to tell otherwise); like
    // every action of a server's menu, only while it runs.
    std::optional<folder_option> needs;
};

const folder_setting_rule &rule_of(folder_setting setting);
