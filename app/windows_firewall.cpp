/*
 * Reads Windows' firewall through its COM interfaces into plain facts, and changes it so that
 * other computers can reach this program. read_facts() collects the profiles and rules for both
 * uses; let_colleagues_in() also takes the rules' COM objects, so that a decision made on the
 * facts can be applied to the rule at the same index. Changing rules needs administrator rights,
 * so ask_to_let_colleagues_in() starts the program again elevated and reports from its exit code.
 */
#include "app/windows_firewall.h"

#include <QWinEventNotifier>

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>
#include <shellapi.h>
#include <wrl/client.h>

#include <vector>

using Microsoft::WRL::ComPtr;

namespace {

// COM for this thread, for as long as it is needed. The window's thread has it already (Qt
// sets it up), and then this leaves it as it is.
struct com_scope {
    // Succeeds with S_FALSE when the thread has COM in this mode already, and that too has to be
    // balanced by CoUninitialize. A thread in another mode gives a failure, and nothing is undone
    // then.
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~com_scope()
    {
        if (SUCCEEDED(result))
            CoUninitialize();
    }
};

// A BSTR as a QString, and freed; a null BSTR is an empty text.
QString take_text(BSTR text)
{
    QString value = text ? QString::fromWCharArray(text, int(SysStringLen(text))) : QString();
    SysFreeString(text);
    return value;
}

// Rules may name programs through variables such as %ProgramFiles%.
QString expanded(const QString &path)
{
    if (!path.contains(QLatin1Char('%')))
        return path;
    const std::wstring wide = path.toStdWString();
    std::wstring out(32768, L'\0');
    const DWORD size = ExpandEnvironmentStringsW(wide.c_str(), out.data(), DWORD(out.size()));
    // The returned size counts the closing null, hence the size - 1 below: a result of
    // "C:\Windows" gives 11, and 10 characters are taken. On failure the path stays as it was
    // written.
    if (size == 0 || size > out.size())
        return path;
    return QString::fromWCharArray(out.c_str(), int(size - 1));
}

// A BSTR made from a QString, freed at the end of the scope.
struct bstr {
    BSTR value;
    explicit bstr(const QString &text) : value(SysAllocString(reinterpret_cast<const OLECHAR *>(text.utf16()))) {}
    ~bstr() { SysFreeString(value); }
    bstr(const bstr &) = delete;
    bstr &operator=(const bstr &) = delete;
};

ComPtr<INetFwPolicy2> firewall_policy()
{
    ComPtr<INetFwPolicy2> policy;
    if (FAILED(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void **>(policy.GetAddressOf()))))
        return nullptr;
    return policy;
}

bool read_profile(INetFwPolicy2 &policy, NET_FW_PROFILE_TYPE2 profile, firewall_profile_settings &settings)
{
    VARIANT_BOOL on = VARIANT_TRUE, block_all = VARIANT_FALSE;
    NET_FW_ACTION by_default = NET_FW_ACTION_BLOCK;
    // Whether the firewall is on is the one answer required; without it the profile cannot be
    // judged.
    if (FAILED(policy.get_FirewallEnabled(profile, &on)))
        return false;
    // Older or partial firewalls may not say these; the usual answers then stand.
    policy.get_BlockAllInboundTraffic(profile, &block_all);
    policy.get_DefaultInboundAction(profile, &by_default);
    // Compared with VARIANT_FALSE because VARIANT_TRUE is -1, not 1.
    settings.on = on != VARIANT_FALSE;
    settings.block_all_inbound = block_all != VARIANT_FALSE;
    settings.allow_inbound_by_default = by_default == NET_FW_ACTION_ALLOW;
    return true;
}

firewall_rule read_rule(INetFwRule &from)
{
    firewall_rule rule;
    BSTR text = nullptr;
    if (SUCCEEDED(from.get_Name(&text)))
        rule.name = take_text(text);
    // Cleared before each getter, as take_text has freed the last text and the pointer must not be
    // freed twice.
    text = nullptr;
    if (SUCCEEDED(from.get_ApplicationName(&text)))
        rule.program = expanded(take_text(text));
    text = nullptr;
    if (SUCCEEDED(from.get_ServiceName(&text)))
        rule.service = take_text(text);
    text = nullptr;
    if (SUCCEEDED(from.get_LocalPorts(&text)) && text)
        rule.local_ports = take_text(text);
    // From here on the preset value stands when a getter fails, so a rule whose state cannot be
    // read counts as disabled.
    VARIANT_BOOL enabled = VARIANT_FALSE;
    from.get_Enabled(&enabled);
    rule.enabled = enabled != VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    from.get_Direction(&direction);
    rule.inbound = direction == NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
    from.get_Action(&action);
    rule.what = action == NET_FW_ACTION_BLOCK ? firewall_rule::action::block : firewall_rule::action::allow;
    LONG protocol = 256, profiles = ALL_NETWORKS;
    from.get_Protocol(&protocol);
    from.get_Profiles(&profiles);
    rule.protocol = int(protocol);
    rule.profiles = int(profiles);
    return rule;
}

// The firewall's facts, with the rules' own objects in the same order when `objects` is given.
std::optional<firewall_facts> read_facts(INetFwPolicy2 &policy, std::vector<ComPtr<INetFwRule>> *objects)
{
    firewall_facts facts;
    long active = 0;
    if (FAILED(policy.get_CurrentProfileTypes(&active)))
        return std::nullopt;
    facts.active_profiles = int(active);
    // One unreadable profile makes the whole reading fail, so a caller never decides on partial
    // facts.
    if (!read_profile(policy, NET_FW_PROFILE2_DOMAIN, facts.domain)
        || !read_profile(policy, NET_FW_PROFILE2_PRIVATE, facts.private_network)
        || !read_profile(policy, NET_FW_PROFILE2_PUBLIC, facts.public_network))
        return std::nullopt;

    ComPtr<INetFwRules> rules;
    ComPtr<IUnknown> listing;
    ComPtr<IEnumVARIANT> each;
    if (FAILED(policy.get_Rules(rules.GetAddressOf())) || FAILED(rules->get__NewEnum(listing.GetAddressOf()))
        || FAILED(listing.As(&each)))
        return std::nullopt;
    VARIANT item;
    VariantInit(&item);
    ULONG got = 0;
    while (each->Next(1, &item, &got) == S_OK && got == 1) {
        ComPtr<INetFwRule> rule;
        if (item.vt == VT_DISPATCH && item.pdispVal
            && SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void **>(rule.GetAddressOf())))) {
            // Rule and object are added together and only here, which keeps the two lists at the
            // same indexes. An item that is not an INetFwRule goes into neither.
            facts.rules.push_back(read_rule(*rule.Get()));
            if (objects)
                objects->push_back(rule);
        }
        // Releases the item's own reference before the next one is read; an object kept in
        // `objects` holds another.
        VariantClear(&item);
    }
    return facts;
}

} // namespace

std::optional<firewall_facts> read_windows_firewall()
{
    // Declared first so that it is destroyed last: the COM pointers below must be released before
    // COM is closed.
    const com_scope com;
    const ComPtr<INetFwPolicy2> policy = firewall_policy();
    if (!policy)
        return std::nullopt;
    return read_facts(*policy.Get(), nullptr);
}

QString this_program_path()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (size == 0)
            return {};
        // A path that does not fit fills the buffer and returns its full size, so only a smaller
        // size is a whole path. Otherwise the buffer doubles, from 260 to 520 and on.
        if (size < path.size())
            return QString::fromWCharArray(path.c_str(), int(size));
        path.resize(path.size() * 2);
    }
}

bool let_colleagues_in()
{
    // First here too, so that the policy, the rules and their objects are released before COM
    // ends.
    const com_scope com;
    const ComPtr<INetFwPolicy2> policy = firewall_policy();
    if (!policy)
        return false;
    std::vector<ComPtr<INetFwRule>> objects;
    const std::optional<firewall_facts> facts = read_facts(*policy.Get(), &objects);
    if (!facts)
        return false;
    const QString program = this_program_path();
    bool all_done = true;
    // The call stands before `&& all_done` so that each blocking rule is tried even after one has
    // failed.
    for (const std::size_t at : block_rules_for(*facts, program))
        all_done = SUCCEEDED(objects[at]->put_Enabled(VARIANT_FALSE)) && all_done;

    const int profiles = profiles_to_allow(*facts);
    for (std::size_t at = 0; at < facts->rules.size(); ++at) {
        const firewall_rule &rule = facts->rules[at];
        // A rule added by an earlier run is used again, so repeated runs do not pile up copies.
        // Windows paths ignore case, hence the comparison.
        if (rule.name == ALLOW_RULE_NAME && rule.inbound && rule.what == firewall_rule::action::allow
            && rule.program.compare(program, Qt::CaseInsensitive) == 0) {
            INetFwRule &kept = *objects[at].Get();
            // Profiles are only added: a rule for private networks (2) asked to cover public ones
            // (4) ends with 6.
            return SUCCEEDED(kept.put_Profiles(long(rule.profiles | profiles)))
                && SUCCEEDED(kept.put_Enabled(VARIANT_TRUE)) && all_done;
        }
    }

    ComPtr<INetFwRule> rule;
    ComPtr<INetFwRules> rules;
    if (FAILED(CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                reinterpret_cast<void **>(rule.GetAddressOf())))
        || FAILED(policy->get_Rules(rules.GetAddressOf())))
        return false;
    const bstr name(ALLOW_RULE_NAME);
    const bstr description(QStringLiteral("让同事在局域网中打开共享的原型"));
    const bstr application(program);
    // The new rule has no effect until Add, which comes last, so a setting that fails leaves
    // nothing half made in the firewall. No ports are set, so it covers TCP on whichever port the
    // program listens.
    const bool made = SUCCEEDED(rule->put_Name(name.value)) && SUCCEEDED(rule->put_Description(description.value))
        && SUCCEEDED(rule->put_ApplicationName(application.value))
        && SUCCEEDED(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP)) && SUCCEEDED(rule->put_Direction(NET_FW_RULE_DIR_IN))
        && SUCCEEDED(rule->put_Action(NET_FW_ACTION_ALLOW)) && SUCCEEDED(rule->put_Profiles(long(profiles)))
        && SUCCEEDED(rule->put_Enabled(VARIANT_TRUE)) && SUCCEEDED(rules->Add(rule.Get()));
    return made && all_done;
}

// `done` is called once: before this returns when the start failed or was declined, and otherwise
// later from the thread's event loop, which therefore has to be running.
void ask_to_let_colleagues_in(std::function<void(bool done)> done)
{
    // Both texts are named variables because `run` keeps only pointers into them.
    const std::wstring program = this_program_path().toStdWString();
    const std::wstring argument = QString::fromLatin1(LET_COLLEAGUES_IN_FLAG.data(), qsizetype(LET_COLLEAGUES_IN_FLAG.size()))
                                      .toStdWString();
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    // NOCLOSEPROCESS is what fills in hProcess, and makes closing that handle this function's
    // duty.
    run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    run.hwnd = GetActiveWindow();
    run.lpVerb = L"runas";
    run.lpFile = program.c_str();
    run.lpParameters = argument.c_str();
    run.nShow = SW_HIDE;
    // Declined, the prompt fails with ERROR_CANCELLED: nothing has changed.
    if (!ShellExecuteExW(&run) || !run.hProcess) {
        done(false);
        return;
    }
    // Waits for the process without blocking, so the window goes on answering while the elevated
    // program works.
    auto *ended = new QWinEventNotifier(run.hProcess);
    QObject::connect(ended, &QWinEventNotifier::activated, ended, [ended, process = run.hProcess, done] {
        // Preset to 1 so that an exit code which cannot be read counts as not done.
        DWORD code = 1;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        ended->setEnabled(false);
        // Not deleted directly, as this runs inside the notifier's own signal.
        ended->deleteLater();
        done(code == 0);
    });
}
