#pragma once
// The program's options, set in 设置 and kept in "plorin.settings" beside the program (it is
// unzipped and run where it lies, not installed). Read once, with the defaults and a clear word
// when the file is damaged; written whole or not at all.
#include "common/worker_protocol.h"

#include <QString>
#include <QStringList>

#include <optional>

struct program_settings {
    // Starts when the user logs in, minimised to the tray (app/autostart.h).
    bool start_with_system = false;
    // The servers running when the program ended start again at the next launch.
    bool restore_at_launch = false;
    // Tray notifications, each kind on its own.
    bool notify_latest_seen = true; // an invited person opened the latest export
    bool notify_new_remark = true;  // a colleague left a remark
    // Names that lead colleagues to this computer besides its own (a name in the office's DNS, an
    // entry in their hosts files): servers answer requests that name them. Any other name is
    // refused, so that a page of another site cannot reach a server through a name of its own.
    QStringList host_names;
    // What every folder's kept versions may take at most, in GB: past it the oldest unnamed go.
    int versions_limit_gb = DEFAULT_VERSIONS_LIMIT_GB;
};

// The names in a text as the designer typed them (split at blanks and commas, Chinese ones too);
// nothing that cannot be a host name.
QStringList host_names_in(const QString &text);

inline constexpr const char *SETTINGS_FILE_NAME = "plorin.settings";

// The options, read from the file at first use (the defaults where it has none).
program_settings &current_settings();
// Reads the file again, as a new start of the program does.
void reload_settings();
// Why the file could not be read (its options are then the defaults); nothing when it was read or
// there is none.
std::optional<QString> settings_problem();
// Writes the options; false when they could not be written (the earlier file stays as it was).
bool save_settings();
