/*
 * Holds one copy of the program's options in memory, loaded on first use and written back when
 * asked. Callers change the options through the reference they are given, and nothing reaches the
 * file before save_settings runs. Loading starts from the defaults and takes over just the values
 * of the right type and range, so a partial file still gives usable options.
 */
#include "app/settings.h"

#include "app/window_seam.h"
#include "app/json_file.h"
#include "common/program_folder.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>

namespace {

// The settings as last read, and why the file could not be read.
struct kept_settings {
    program_settings options;
    bool read = false;
    std::optional<QString> problem;
};

kept_settings &kept_program_settings()
{
    static kept_settings kept;
    return kept;
}

QString settings_file()
{
    if (!seam().files.settings.isEmpty())
        return seam().files.settings;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(SETTINGS_FILE_NAME));
}

// Each option by its name in the file; one that is missing or of another type keeps its default.
struct named_option {
    // Loading and saving both walk this table, so a new yes-or-no option needs one entry here to
    // be kept.
    const char *name;
    bool program_settings::*value;
};
constexpr named_option NAMED[] = {
    {"start_with_system", &program_settings::start_with_system},
    {"restore_at_launch", &program_settings::restore_at_launch},
    {"notify_latest_seen", &program_settings::notify_latest_seen},
    {"notify_new_remark", &program_settings::notify_new_remark},
};

void load()
{
    kept_settings &kept = kept_program_settings();
    // Assigned in place: options and problems of an earlier read are dropped, while references
    // handed out by current_settings stay valid.
    kept = {};
    kept.read = true;
    program_settings &options = kept.options;
    const json_file read = read_json_file(settings_file());
    if (read.is == json_file::state::unreadable)
        kept.problem = read.problem;
    const QJsonObject &saved = read.object;
    for (const named_option &option : NAMED) {
        const QJsonValue value = saved.value(QString::fromLatin1(option.name));
        if (value.isBool())
            options.*option.value = value.toBool();
    }
    const QJsonValue limit = saved.value(QStringLiteral("versions_limit_gb"));
    // 0, 5000 or a fraction such as 2.5, for which toInt gives 0, leaves the default.
    if (limit.isDouble() && limit.toInt() >= 1 && limit.toInt() <= 1000)
        options.versions_limit_gb = limit.toInt();
    for (const QJsonValue name : saved.value(QStringLiteral("host_names")).toArray())
        options.host_names.append(host_names_in(name.toString()));
}

} // namespace

QStringList host_names_in(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,，、;；]+"));
    static const QRegularExpression host_name(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*\\.?$"));
    QStringList names;
    // "pc1， PC1; a_b" gives just "pc1": the second differs only in case, and an underscore is not
    // accepted.
    for (const QString &name : text.split(separators, Qt::SkipEmptyParts))
        if (name.size() <= 253 && host_name.match(name).hasMatch() && !names.contains(name, Qt::CaseInsensitive))
            names.append(name);
    return names;
}

program_settings &current_settings()
{
    if (!kept_program_settings().read)
        load();
    return kept_program_settings().options;
}

void reload_settings()
{
    load();
}

std::optional<QString> settings_problem()
{
    // Loads the file if nothing has yet, as the problem is unknown before that.
    current_settings();
    return kept_program_settings().problem;
}

bool save_settings()
{
    QJsonObject saved;
    for (const named_option &option : NAMED)
        saved.insert(QString::fromLatin1(option.name), current_settings().*option.value);
    saved.insert(QStringLiteral("host_names"), QJsonArray::fromStringList(current_settings().host_names));
    saved.insert(QStringLiteral("versions_limit_gb"), current_settings().versions_limit_gb);
    if (!write_json_file(settings_file(), saved))
        return false;
    // The file now holds what was just written, so an earlier reading problem no longer applies.
    kept_program_settings().problem.reset();
    return true;
}
