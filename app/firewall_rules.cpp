/*
 * Decides from facts already read, without asking the system, whether the Windows firewall lets a
 * program be reached on a TCP port. decide_firewall puts each active network through
 * decide_profile, which matches rules with covers, and one blocked network is enough to make the
 * whole answer blocked. The last two functions pick out the program's own blocking rules and the
 * networks to allow it on.
 */
#include "app/firewall_rules.h"

namespace {

constexpr int TCP = 6;
constexpr int ANY_PROTOCOL = 256;

// Paths as the firewall compares them: either slash, any case.
QString path_key(QString path)
{
    // Slashes are turned first so that the prefix is found in either spelling: //?/C:/App/a.exe
    // becomes \\?\C:\App\a.exe, then c:\app\a.exe.
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (path.startsWith(QStringLiteral("\\\\?\\")))
        path.remove(0, 4);
    return path.toCaseFolded();
}

bool covers_port(const QString &ports, int port)
{
    // A rule that names no ports holds for all of them.
    if (ports.trimmed().isEmpty())
        return true;
    for (const QString &part : ports.split(QLatin1Char(','))) {
        const QString piece = part.trimmed();
        if (piece == QStringLiteral("*"))
            return true;
        const qsizetype dash = piece.indexOf(QLatin1Char('-'));
        bool first_ok = false, last_ok = false;
        const int first = (dash < 0 ? piece : piece.left(dash)).toInt(&first_ok);
        const int last = dash < 0 ? first : piece.mid(dash + 1).toInt(&last_ok);
        // For "80, 8000-8100" and port 8080, 80 is tried as 80 to 80 and fails, then the range
        // matches. A word that is not a number matches nothing.
        if (first_ok && (dash < 0 || last_ok) && first <= port && port <= last)
            return true;
    }
    return false;
}

bool covers(const firewall_rule &rule, const QString &program, int port, int profile)
{
    // An empty program covers every program, while a rule tied to a service is passed over.
    // `profile` is a single bit, tested against the rule's set of networks.
    return rule.enabled && rule.inbound && (rule.profiles & profile) && rule.service.isEmpty()
        && (rule.protocol == TCP || rule.protocol == ANY_PROTOCOL)
        && (rule.program.isEmpty() || path_key(rule.program) == path_key(program))
        && covers_port(rule.local_ports, port);
}

struct profile_answer {
    bool blocked = false;
    QString why;
};

profile_answer decide_profile(const firewall_facts &facts, const firewall_profile_settings &settings, int profile,
                              const QString &program, int port)
{
    if (!settings.on)
        return {};
    // Comes before the rules, because under this setting allowing rules do not count.
    if (settings.block_all_inbound)
        return {true, QStringLiteral("此网络设置为阻止所有传入连接")};
    // Blocking rules get a pass of their own, since a block wins over an allow wherever either
    // stands in the list.
    for (const firewall_rule &rule : facts.rules) {
        if (rule.what == firewall_rule::action::block && covers(rule, program, port, profile))
            return {true, QStringLiteral("阻止规则：%1").arg(rule.name)};
    }
    for (const firewall_rule &rule : facts.rules) {
        if (rule.what == firewall_rule::action::allow && covers(rule, program, port, profile))
            return {};
    }
    // The network's default counts only when no rule has decided.
    if (settings.allow_inbound_by_default)
        return {};
    return {true, QStringLiteral("没有允许本程序的规则")};
}

} // namespace

firewall_verdict decide_firewall(const firewall_facts &facts, const QString &program, int port)
{
    struct named_profile {
        int bit;
        const firewall_profile_settings &settings;
        QString name;
    };
    const named_profile profiles[] = {
        {DOMAIN_NETWORK, facts.domain, QStringLiteral("域网络")},
        {PRIVATE_NETWORK, facts.private_network, QStringLiteral("专用网络")},
        {PUBLIC_NETWORK, facts.public_network, QStringLiteral("公用网络")},
    };
    QStringList blocked_networks, reasons;
    bool any_active = false;
    for (const named_profile &profile : profiles) {
        if (!(facts.active_profiles & profile.bit))
            continue;
        any_active = true;
        const profile_answer answer = decide_profile(facts, profile.settings, profile.bit, program, port);
        if (!answer.blocked)
            continue;
        blocked_networks.append(profile.name);
        // Two networks blocked for the same reason are both named, but the reason is given once.
        if (!reasons.contains(answer.why))
            reasons.append(answer.why);
    }
    // Without this check, having no active network would leave the blocked list empty and read as
    // allowed.
    if (!any_active)
        return {firewall_verdict::answer::unknown, QStringLiteral("无法确定 Windows 防火墙是否允许同事访问（不知道当前网络）")};
    if (blocked_networks.isEmpty())
        return {firewall_verdict::answer::allowed, {}};
    return {firewall_verdict::answer::blocked,
            QStringLiteral("Windows 防火墙会阻止同事访问（当前网络：%1）\n%2")
                .arg(blocked_networks.join(QStringLiteral("、")), reasons.join(QLatin1Char('\n')))};
}

std::vector<std::size_t> block_rules_for(const firewall_facts &facts, const QString &program)
{
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < facts.rules.size(); ++at) {
        const firewall_rule &rule = facts.rules[at];
        // Narrower than covers in one way, as rules for every program are left out, and wider in
        // another, as port, protocol and network are not looked at. The places are indexes into
        // facts.rules and hold only while that list is unchanged.
        if (rule.enabled && rule.inbound && rule.what == firewall_rule::action::block && !rule.program.isEmpty()
            && path_key(rule.program) == path_key(program))
            places.push_back(at);
    }
    return places;
}

int profiles_to_allow(const firewall_facts &facts)
{
    // Bits other than the three known networks are dropped; if none is left, all networks are
    // returned, so the result is not an empty set.
    const int active = facts.active_profiles & (DOMAIN_NETWORK | PRIVATE_NETWORK | PUBLIC_NETWORK);
    return active ? active : ALL_NETWORKS;
}
