/*
 * Reads and changes the on/off options of a folder. A read takes the kept choice first, then the
 * option this one follows, then the fallback in the table; only_invited goes to the private links
 * instead, for reading and for changing. A change is kept before any worker hears of it, and the
 * rows are redrawn from table_changed at the end.
 */
#include "app/folder_options.h"
#include "app/private_links.h"
#include "app/registry.h"
#include "app/window_database.h"
#include "app/server_table.h"

#include <QFileInfo>

#include <stdexcept>

namespace {

std::string key_of(folder_option option)
{
    return std::string(rule_of(option).key);
}

// The designer's choice; nothing when none was made or the database cannot be read. A program that
// never kept a choice makes no database for reading one.
std::optional<bool> chosen(const QString &folder, folder_option option)
{
    if (!QFileInfo::exists(program_database_file()))
        return std::nullopt;
    const store_result<remark_store *> opened = program_database();
    if (std::holds_alternative<store_failure>(opened))
        return std::nullopt;
    const store_result<std::optional<bool>> on = std::get<remark_store *>(opened)->folder_option(folder_key(folder), key_of(option));
    // The outer result tells a failure from an answer, the inner optional tells "no choice made"
    // from a kept true or false.
    if (const std::optional<bool> *value = std::get_if<std::optional<bool>>(&on))
        return *value;
    return std::nullopt;
}

// Empty when kept; the failure's words otherwise.
QString keep_choice(const QString &folder, folder_option option, bool on)
{
    return changed_in_database<bool>([&](remark_store &db) { return db.set_folder_option(folder_key(folder), key_of(option), on); });
}

} // namespace

bool folder_option_on(const QString &folder, folder_option option)
{
    // Its people and their keys decide with it, and an unreadable store keeps it closed.
    if (option == folder_option::only_invited)
        return folder_is_private(folder);
    if (const std::optional<bool> on = chosen(folder, option))
        return *on;
    const folder_option_rule &rule = rule_of(option);
    // The recursion ends after one step, since collect_remarks follows nothing. With keep_versions
    // never chosen and collect_remarks kept as on, keep_versions is on; with neither chosen it is
    // collect_remarks' fallback, false.
    return rule.follows ? folder_option_on(folder, *rule.follows) : rule.fallback;
}

folder_option_set folder_options_of(const QString &folder)
{
    folder_option_set options{};
    for (const folder_option_rule &rule : folder_option_rules())
        option_in(options, rule.option) = folder_option_on(folder, rule.option);
    return options;
}

void choose_folder_option(const QString &folder, folder_option option, bool on)
{
    if (option == folder_option::only_invited) {
        // make_private does the whole job for this option; neither the save nor the loop below
        // runs for it.
        make_private(folder, on);
        return;
    }
    if (const QString failure = keep_choice(folder, option, on); !failure.isEmpty())
        throw std::runtime_error((QString::fromUtf8(rule_of(option).not_kept) + failure).toStdString());
    // The value is read again for each rule instead of passing `on` along: a following option may
    // have a choice of its own, so turning collect_remarks on still tells a worker that
    // keep_versions is off when that was chosen.
    for (QProcess *worker : servers_of(folder))
        for (const folder_option_rule &rule : folder_option_rules())
            if (rule.option == option || rule.follows == option)
                tell_option(worker, rule.option, folder_option_on(folder, rule.option));
    table_changed();
}

void adopt_folder_option(const QString &folder, folder_option option, bool on)
{
    // This asks whether there is a choice, not whether it is on: a kept false stays as well.
    if (!chosen(folder, option))
        keep_choice(folder, option, on);
}
