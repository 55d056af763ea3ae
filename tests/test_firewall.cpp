// Whether the Windows firewall lets colleagues in, decided from its profiles and rules: a table of
// the cases users meet (a cancelled question, a public network, rules of other programs or ports).
#include "app/firewall_rules.h"

#include <gtest/gtest.h>

namespace {

// The capitals, backslashes and non-ASCII folder matter: later cases respell this path in another
// letter case and with forward slashes, and it must still match.
const QString PROGRAM = QStringLiteral("C:\\Users\\设计师\\Downloads\\Plorin\\Plorin_Server.exe");
// Chosen to fit the port lists below: inside 8000-8100, one below 8081-8100, and not 9000.
// Changing it means changing those cases too.
constexpr int PORT = 8080;

// Leaves the action, direction, enabled flag and ports at the defaults of `firewall_rule`; the
// cases count on these meaning an enabled inbound allow rule for any port.
firewall_rule allow_program(int profiles = ALL_NETWORKS)
{
    firewall_rule rule;
    rule.name = QStringLiteral("Plorin Server");
    rule.program = PROGRAM;
    // 6 is TCP in the IP protocol numbers; 17, used further down, is UDP.
    rule.protocol = 6;
    rule.profiles = profiles;
    return rule;
}

// What Windows adds for the program when its question is cancelled.
firewall_rule windows_block(int protocol = 6, int profiles = PUBLIC_NETWORK)
{
    firewall_rule rule;
    // The block reason quotes this name, so the cancelled-question case looks for it word for
    // word.
    rule.name = QStringLiteral("plorin_server.exe");
    rule.what = firewall_rule::action::block;
    rule.program = PROGRAM;
    rule.protocol = protocol;
    rule.profiles = profiles;
    return rule;
}

// Works on its own copy, so one base rule can serve many cases. `change` must take the rule by
// reference, or its edit is lost.
template <typename Change> firewall_rule changed(firewall_rule rule, Change change)
{
    change(rule);
    return rule;
}

// The per-network settings stay at their defaults, which the cases take as firewall on and
// unmatched inbound connections refused: with no rules the answer is blocked.
firewall_facts on_public(std::vector<firewall_rule> rules)
{
    firewall_facts facts;
    facts.active_profiles = PUBLIC_NETWORK;
    facts.rules = std::move(rules);
    return facts;
}

// An empty `reason_has` checks no words; it does not mean that the reason is empty.
struct firewall_case {
    const char *name;
    firewall_facts facts;
    firewall_verdict::answer expected;
    // Words the reason must hold (blocked and unknown only).
    std::vector<QString> reason_has;
};

using answer = firewall_verdict::answer;

// Most rows change one property of a matching rule, so a wrong answer points at the check for that
// property.
std::vector<firewall_case> cases()
{
    std::vector<firewall_case> all;
    all.push_back({"no rule for the program", on_public({}), answer::blocked,
                   {QStringLiteral("Windows 防火墙会阻止同事访问（当前网络：公用网络）"), QStringLiteral("没有允许本程序的规则")}});
    all.push_back({"an allow rule for the program", on_public({allow_program()}), answer::allowed, {}});
    // The allow rule is listed first on purpose: taking the first rule that matches would answer
    // allowed.
    all.push_back({"the question cancelled: Windows' block rule wins over the allow rule",
                   on_public({allow_program(), windows_block()}), answer::blocked,
                   {QStringLiteral("公用网络"), QStringLiteral("阻止规则：plorin_server.exe")}});
    all.push_back({"a block rule for UDP only", on_public({allow_program(), windows_block(17)}), answer::allowed, {}});
    // The allow rule stays beside the foreign block rule, so the answer depends only on whether
    // that block rule is passed over.
    all.push_back({"a block rule of another program",
                   on_public({allow_program(), changed(windows_block(), [](firewall_rule &r) { r.program = "C:\\other.exe"; })}),
                   answer::allowed, {}});
    all.push_back({"a disabled block rule",
                   on_public({allow_program(), changed(windows_block(), [](firewall_rule &r) { r.enabled = false; })}),
                   answer::allowed, {}});
    all.push_back({"the path spelled in another case and with slashes",
                   on_public({changed(allow_program(), [](firewall_rule &r) {
                       r.program = QStringLiteral("c:/users/设计师/downloads/plorin/PLORIN_SERVER.EXE");
                   })}),
                   answer::allowed, {}});
    all.push_back({"an allow rule of another program",
                   on_public({changed(allow_program(), [](firewall_rule &r) { r.program = "C:\\other.exe"; })}), answer::blocked, {}});
    all.push_back({"a disabled allow rule", on_public({changed(allow_program(), [](firewall_rule &r) { r.enabled = false; })}),
                   answer::blocked, {}});
    all.push_back({"an allow rule for outbound only",
                   on_public({changed(allow_program(), [](firewall_rule &r) { r.inbound = false; })}), answer::blocked, {}});
    all.push_back({"an allow rule for UDP only", on_public({changed(allow_program(), [](firewall_rule &r) { r.protocol = 17; })}),
                   answer::blocked, {}});
    // 256 is the Windows firewall's value for any protocol, so comparing with 6 alone would miss
    // this rule.
    all.push_back({"an allow rule for any protocol", on_public({changed(allow_program(), [](firewall_rule &r) { r.protocol = 256; })}),
                   answer::allowed, {}});
    all.push_back({"an allow rule for a service", on_public({changed(allow_program(), [](firewall_rule &r) {
                       // With the program cleared, only the service name keeps this rule from
                       // fitting every program.
                       r.program.clear();
                       r.service = "Spooler";
                   })}),
                   answer::blocked, {}});
    all.push_back({"an allow rule for the private network while on a public one", on_public({allow_program(PRIVATE_NETWORK)}),
                   answer::blocked, {QStringLiteral("当前网络：公用网络")}});
    all.push_back({"an allow rule for the port, any program", on_public({changed(allow_program(), [](firewall_rule &r) {
                       r.program.clear();
                       // 80 does not match, but 8080 lies within 8000-8100; the space after the
                       // comma must not spoil the range.
                       r.local_ports = "80, 8000-8100";
                   })}),
                   answer::allowed, {}});
    all.push_back({"an allow rule for other ports", on_public({changed(allow_program(), [](firewall_rule &r) {
                       r.program.clear();
                       // 80 is not 8080, the range starts one too high, and RPC is no number: none
                       // of the three may match.
                       r.local_ports = "80,8081-8100,RPC";
                   })}),
                   answer::blocked, {}});
    // Naming the program is not enough: the rule's ports must cover 8080 as well.
    all.push_back({"an allow rule for the program on other ports",
                   on_public({changed(allow_program(), [](firewall_rule &r) { r.local_ports = "9000"; })}), answer::blocked, {}});

    // A matching block rule is present, yet a firewall that is off applies no rules.
    firewall_facts off = on_public({windows_block()});
    off.public_network.on = false;
    all.push_back({"the firewall off for the active network", off, answer::allowed, {}});
    // Here the network's setting outranks a matching allow rule.
    firewall_facts shields_up = on_public({allow_program()});
    shields_up.public_network.block_all_inbound = true;
    all.push_back({"every incoming connection blocked", shields_up, answer::blocked, {QStringLiteral("阻止所有传入连接")}});
    firewall_facts open_by_default = on_public({});
    open_by_default.public_network.allow_inbound_by_default = true;
    all.push_back({"inbound allowed by default", open_by_default, answer::allowed, {}});
    firewall_facts off_elsewhere = on_public({});
    off_elsewhere.private_network.on = false;
    off_elsewhere.domain.on = false;
    all.push_back({"the firewall off only for networks the computer is not on", off_elsewhere, answer::blocked, {}});

    // Every active network has to let colleagues in. The allow rule covers the domain network, so
    // the reason names the public one alone; the brackets in the expected text pin the whole list.
    firewall_facts two = on_public({allow_program(DOMAIN_NETWORK)});
    two.active_profiles = DOMAIN_NETWORK | PUBLIC_NETWORK;
    all.push_back({"on two networks, one let in", two, answer::blocked, {QStringLiteral("（当前网络：公用网络）")}});
    firewall_facts both_blocked = on_public({});
    both_blocked.active_profiles = PRIVATE_NETWORK | PUBLIC_NETWORK;
    all.push_back({"on two networks, both blocked", both_blocked, answer::blocked, {QStringLiteral("（当前网络：专用网络、公用网络）")}});
    // With no active network, a check of each one would find nothing blocking; the answer has to
    // be unknown, not allowed.
    firewall_facts nowhere = on_public({});
    nowhere.active_profiles = 0;
    all.push_back({"no network known", nowhere, answer::unknown, {QStringLiteral("无法确定")}});
    return all;
}

} // namespace

TEST(Firewall, DecidesFromProfilesAndRules)
{
    for (const firewall_case &each : cases()) {
        // Puts the row's name into each failure message, since all rows share the same
        // expectations.
        SCOPED_TRACE(each.name);
        const firewall_verdict verdict = decide_firewall(each.facts, PROGRAM, PORT);
        EXPECT_EQ(verdict.is, each.expected) << verdict.reason.toStdString();
        for (const QString &words : each.reason_has)
            EXPECT_TRUE(verdict.reason.contains(words)) << verdict.reason.toStdString();
        // An allowed verdict carries no reason, so a leftover text counts as a failure.
        if (each.expected == answer::allowed)
            EXPECT_TRUE(verdict.reason.isEmpty());
    }
}

TEST(Firewall, LettingInTurnsOffOnlyTheBlockRulesThatNameTheProgram)
{
    // The order matters: the expected result lists positions in this vector, counted from 0.
    firewall_facts facts = on_public({
        windows_block(6),
        changed(windows_block(), [](firewall_rule &r) { r.program = "C:\\other.exe"; }),
        windows_block(17),
        changed(windows_block(), [](firewall_rule &r) { r.enabled = false; }),
        allow_program(),
        changed(windows_block(), [](firewall_rule &r) {
            // This rule would block port 8080 for any program, but it does not name this one.
            r.program.clear();
            r.local_ports = "8080";
        }),
        changed(windows_block(), [](firewall_rule &r) { r.program = "c:/USERS/设计师/downloads/plorin/plorin_server.exe"; }),
    });
    // 0 and 2 are the TCP and UDP blocks, 6 the respelled path. Left out are 1 (other program), 3
    // (already disabled), 4 (allows) and 5 (port only).
    EXPECT_EQ(block_rules_for(facts, PROGRAM), (std::vector<std::size_t>{0, 2, 6}));
    // A block rule that someone made for a port stays: it was not Windows' answer for this program.
    EXPECT_EQ(profiles_to_allow(facts), PUBLIC_NETWORK);
    facts.active_profiles = DOMAIN_NETWORK | PRIVATE_NETWORK;
    EXPECT_EQ(profiles_to_allow(facts), DOMAIN_NETWORK | PRIVATE_NETWORK);
    // With no network known, it falls back to all of them, as a rule for no profile would let
    // nobody in.
    facts.active_profiles = 0;
    EXPECT_EQ(profiles_to_allow(facts), ALL_NETWORKS);
}
