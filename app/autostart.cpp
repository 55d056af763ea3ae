/*
 * Stores, reads back and removes the per-user entry that starts this program at login: a registry
 * value on Windows, a desktop file elsewhere. autostart_command builds the command line that
 * set_autostart writes, and autostart_entry returns the one stored, so the two strings can be
 * compared. Nothing is cached; each call goes to the registry or the file again.
 */
#include "app/autostart.h"

#include "app/window_seam.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#ifdef _WIN32
#include <QSettings>
#endif

namespace {

QString program()
{
    return seam().autostart_program.isEmpty() ? QCoreApplication::applicationFilePath() : seam().autostart_program;
}

#ifdef _WIN32
const QString RUN_KEY = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString VALUE_NAME = QStringLiteral("Plorin Server");
#else
QString entry_file()
{
    const QString folder = seam().autostart_folder.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart")
        : seam().autostart_folder;
    return folder + QStringLiteral("/plorin-server.desktop");
}

// An argument of an Exec key: in double quotes, with the characters that are special there
// escaped; then the key's value escapes (a backslash doubled).
QString exec_argument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // Doubling comes last so that it also covers the backslashes added in the loop: /opt/a$b
    // becomes "/opt/a\\$b", and a single backslash in the path ends up as four.
    return quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

#endif

} // namespace

QString autostart_command()
{
#ifdef _WIN32
    // Qt gives the path with forward slashes, so it is turned into the Windows form first.
    return QLatin1Char('"') + QDir::toNativeSeparators(program()) + QStringLiteral("\" ") + QString::fromLatin1(MINIMIZED_FLAG);
#else
    return exec_argument(program()) + QLatin1Char(' ') + QString::fromLatin1(MINIMIZED_FLAG);
#endif
}

std::optional<QString> autostart_entry()
{
#ifdef _WIN32
    QSettings run(RUN_KEY, QSettings::NativeFormat);
    if (!run.contains(VALUE_NAME))
        return std::nullopt;
    return run.value(VALUE_NAME).toString();
#else
    QFile file(entry_file());
    // A file that is there but cannot be opened also counts as no entry.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The first Exec line wins; 5 is the length of "Exec=".
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5)).trimmed();
    }
    // An entry without an Exec line gives an empty string, which callers can tell from no entry at
    // all.
    return QString();
#endif
}

QString set_autostart(bool on)
{
#ifdef _WIN32
    QSettings run(RUN_KEY, QSettings::NativeFormat);
    if (on)
        run.setValue(VALUE_NAME, autostart_command());
    else
        run.remove(VALUE_NAME);
    // setValue and remove report nothing themselves; sync writes the change out now, so that
    // status can show a failure.
    run.sync();
    if (run.status() != QSettings::NoError)
        return QStringLiteral("无法写入注册表的启动项");
    return {};
#else
    const QString file = entry_file();
    if (!on) {
        // A file already gone is success, so turning off twice is harmless.
        if (QFile::exists(file) && !QFile::remove(file))
            return QStringLiteral("无法删除开机启动项：") + file;
        return {};
    }
    // The result is not checked here because opening the file below fails if the folder could not
    // be made.
    QDir().mkpath(QFileInfo(file).absolutePath());
    // The text goes to a temporary file that replaces the entry only on commit, so a failed write
    // leaves the old entry whole. commit also reports errors from write, whose result is therefore
    // not looked at.
    QSaveFile entry(file);
    if (!entry.open(QIODevice::WriteOnly))
        return QStringLiteral("无法写入开机启动项：") + file;
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Plorin Server\nName[zh_CN]=产品原型服务器\n"
                                        "Comment=Shares prototype folders on the local network\nExec=")
        + autostart_command() + QStringLiteral("\nIcon=plorin-server\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    entry.write(text.toUtf8());
    if (!entry.commit())
        return QStringLiteral("无法写入开机启动项：") + file;
    return {};
#endif
}
