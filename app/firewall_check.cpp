#include "app/firewall_check.h"

#include "app/window_seam.h"
#include "app/registry.h"
#include "app/server_table.h"

#include <QDir>

#include <map>

#ifdef _WIN32
#include "app/windows_firewall.h"
#endif

namespace {

// Windows' firewall where there is one; none elsewhere.
#ifdef _WIN32
constexpr auto *WINDOWS_READER = read_windows_firewall;
constexpr auto *WINDOWS_OPENER = ask_to_let_colleagues_in;
#else
constexpr std::optional<firewall_facts> (*WINDOWS_READER)() = nullptr;
constexpr void (*WINDOWS_OPENER)(std::function<void(bool)>) = nullptr;
#endif

// A stand-in, or the system's own; empty where there is neither.
template <typename Signature> std::function<Signature> or_system(const std::function<Signature> &stand_in, Signature *system)
{
    return stand_in ? stand_in : std::function<Signature>(system);
}

std::function<std::optional<firewall_facts>()> firewall_reader()
{
    return or_system(seam().read_firewall, WINDOWS_READER);
}

std::function<void(std::function<void(bool)>)> firewall_opener()
{
    return or_system(seam().let_colleagues_in_elevated, WINDOWS_OPENER);
}

// The last answer for each worker of this run.
std::map<QProcess *, firewall_verdict> verdicts;

// The program whose rules count: the one the workers run, which listens for colleagues.
QString listening_program()
{
    return QDir::toNativeSeparators(launched_program());
}

// Keeps the answer for a worker from what the firewall said; true when it changed.
bool remember(QProcess *worker, int port, const std::optional<firewall_facts> &facts)
{
    const firewall_verdict verdict = facts ? decide_firewall(*facts, listening_program(), port)
                                           : firewall_verdict{firewall_verdict::answer::unknown,
                                                              QStringLiteral("无法确定 Windows 防火墙是否允许同事访问（读不到它的设置）")};
    const auto found = verdicts.find(worker);
    if (found == verdicts.end()) {
        QObject::connect(worker, &QObject::destroyed, [worker] { verdicts.erase(worker); });
        verdicts.emplace(worker, verdict);
        return true;
    }
    if (found->second == verdict)
        return false;
    found->second = verdict;
    return true;
}

} // namespace

bool check_firewall(QProcess *worker, int port)
{
    const auto read_firewall = firewall_reader();
    if (!worker || !read_firewall)
        return false;
    return remember(worker, port, read_firewall());
}

std::optional<firewall_verdict> firewall_verdict_of(QProcess *worker)
{
    const auto found = verdicts.find(worker);
    if (found == verdicts.end())
        return std::nullopt;
    return found->second;
}

bool firewall_blocks(QProcess *worker)
{
    const std::optional<firewall_verdict> verdict = firewall_verdict_of(worker);
    return verdict && verdict->is == firewall_verdict::answer::blocked;
}

void allow_colleagues()
{
    const auto let_colleagues_in_elevated = firewall_opener();
    if (!let_colleagues_in_elevated)
        return;
    let_colleagues_in_elevated([](bool done) {
        const auto read_firewall = firewall_reader();
        if (!done || !read_firewall)
            return;
        // Every row: the rule is for the program, so every server has been let in with it.
        const std::optional<firewall_facts> facts = read_firewall();
        for (std::size_t r = 0; r < table_row.size(); ++r) {
            if (QProcess *worker = row_worker(r))
                remember(worker, table_row[r].port, facts);
        }
        table_changed();
    });
}
