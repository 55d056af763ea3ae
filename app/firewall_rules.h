#pragma once
// Whether the Windows firewall lets colleagues reach a server, decided from what the firewall
// says (its profiles and rules) without asking it anything: the same on every system, so that it
// can be tried on all of them. windows_firewall reads the facts and changes the rules.
#include <QString>
#include <QStringList>

#include <vector>

// The firewall's profiles, as its own bits (NET_FW_PROFILE_TYPE2).
enum firewall_profile : int {
    DOMAIN_NETWORK = 0x1,
    PRIVATE_NETWORK = 0x2,
    PUBLIC_NETWORK = 0x4,
    ALL_NETWORKS = 0x7fffffff,
};

struct firewall_rule {
    enum class action { allow, block };
    QString name;
    bool enabled = true;
    bool inbound = true;
    action what = action::allow;
    // The program the rule is for; empty: every program.
    QString program;
    // A service the rule is for; such a rule never covers this program.
    QString service;
    // NET_FW_IP_PROTOCOL: 6 TCP, 17 UDP, 256 any.
    int protocol = 256;
    // "*", or a list such as "80,8000-8100" (keywords such as "RPC" name no plain port).
    QString local_ports = QStringLiteral("*");
    int profiles = ALL_NETWORKS;
};

// What one profile does by itself.
struct firewall_profile_settings {
    bool on = true;
    bool block_all_inbound = false;
    bool allow_inbound_by_default = false;
};

struct firewall_facts {
    // The profiles of the networks the computer is on now.
    int active_profiles = 0;
    firewall_profile_settings domain, private_network, public_network;
    std::vector<firewall_rule> rules;
};

struct firewall_verdict {
    enum class answer { allowed, blocked, unknown };
    answer is = answer::unknown;
    // For blocked: the first line names the networks, the next ones say why
    // ("Windows 防火墙会阻止同事访问（当前网络：公用网络）"); for unknown, why it is not known.
    QString reason;

    bool operator==(const firewall_verdict &) const = default;
};

// Whether connections from other computers to `program` on TCP `port` get in on every active
// profile. Block rules win over allow rules, as in the firewall itself.
firewall_verdict decide_firewall(const firewall_facts &facts, const QString &program, int port);

// The enabled inbound block rules that name this program (their places in facts.rules): those
// that Windows adds when its question is cancelled, and the only ones that letting colleagues in
// turns off.
std::vector<std::size_t> block_rules_for(const firewall_facts &facts, const QString &program);

// The profiles that letting colleagues in must cover: the active ones, or every one when none is
// known.
int profiles_to_allow(const firewall_facts &facts);

// The name the allow rule goes by, so that asking twice updates one rule instead of adding two.
inline const QString ALLOW_RULE_NAME = QStringLiteral("Plorin Server");
