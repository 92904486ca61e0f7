// The registry of step kinds: the alternatives of StepAction, walked at
// compile time. Nothing here knows any kind by name.
#include "scenario/ScenarioStep.h"

#include "scenario/JsonReader.h"
#include "scenario/StepSource.h"

#include <span>
#include <utility>
#include <vector>

namespace kestrine::sim {

namespace {

// A kind has a filter when it declares a static claims() that returns bool.
template <typename T>
concept ClaimsSome = requires(const StepSource& src) {
    { T::claims(src) } -> std::same_as<bool>;
};

// A kind has extra key checks when it declares a static checkKeys().
template <typename T>
concept ChecksKeys = requires(const JsonReader& r) { T::checkKeys(r); };

// A kind as the reader sees it.
struct Kind {
    std::span<const char* const> keys;
    std::span<const char* const> options;
    // When claims is null, the kind takes every step that uses one of its keys, so such a kind
    // must come after any kind that filters the same key.
    bool (*claims)(const StepSource&);     // null: every step of its keys
    void (*checkKeys)(const JsonReader&);  // null: none
    StepAction (*read)(const StepSource&);
};

template <typename T>
Kind kindOf()
{
    // The lambda turns the kind's own read() result into the variant, so every kind is called
    // through the same pointer type.
    Kind k{T::Keys, T::Options, nullptr, nullptr, [](const StepSource& src) -> StepAction { return T::read(src); }};
    if constexpr (ClaimsSome<T>)
        k.claims = &T::claims;
    if constexpr (ChecksKeys<T>)
        k.checkKeys = &T::checkKeys;
    return k;
}

template <std::size_t... I>
std::vector<Kind> kindsOf(std::index_sequence<I...>)
{
    // One Kind is built per alternative, in the order the variant lists them; that order decides
    // both which kind claims a step first and the order in which messages list the keys.
    return {kindOf<std::variant_alternative_t<I, StepAction>>()...};
}

const std::vector<Kind>& kinds()
{
    // The table is built once, on first use, and shared by every later read.
    static const std::vector<Kind> all = kindsOf(std::make_index_sequence<std::variant_size_v<StepAction>>());
    return all;
}

bool hasKey(const Kind& k, const QString& key)
{
    for (const char* name : k.keys) {
        if (key == QLatin1StringView(name))
            return true;
    }
    return false;
}

} // namespace

// A key that several kinds share is listed once, at the place of the first kind that has it.
QStringList ScenarioStep::kindKeys()
{
    QStringList keys;
    for (const Kind& k : kinds()) {
        for (const char* name : k.keys) {
            if (!keys.contains(QLatin1StringView(name)))
                keys << QString::fromLatin1(name);
        }
    }
    return keys;
}

// Reading a step takes three stages: find the single kind key, pick the kind, then check the keys
// it allows before reading its values.
ScenarioStep ScenarioStep::read(const JsonReader& r, const Scenario& scenario, const QString& baseDir)
{
    ScenarioStep s;
    s.path = r.path();
    const QJsonObject o = r.object();
    const QStringList keys = kindKeys();
    QString key;
    for (const QString& k : keys) {
        if (!o.contains(k))
            continue;
        // The step fails on its second kind key, naming both, e.g. "touch" and "wait".
        if (!key.isEmpty())
            r.fail(QStringLiteral("a step does one thing: \"%1\" and \"%2\" in one step").arg(key, k));
        key = k;
    }
    if (key.isEmpty())
        r.fail(QStringLiteral("a step needs one of: ") + keys.join(QStringLiteral(", ")));
    // The Latin-1 bytes are kept in keyName because the allowed-key list below points into them.
    const QByteArray keyName = key.toLatin1();
    const JsonReader body = r[keyName.constData()];
    const StepSource src{r, body, key, scenario, baseDir};

    const Kind* kind = nullptr;
    for (const Kind& k : kinds()) {
        // Kinds are tried in registry order, and a filtering kind gets its chance before the
        // catch-all kind that shares its key.
        if (hasKey(k, key) && (!k.claims || k.claims(src))) {
            kind = &k;
            break;
        }
    }
    // Every key of kindKeys() has a kind that claims nothing (takes the
    // rest); this is for a registry that breaks that rule.
    if (!kind)
        r.fail(QStringLiteral("no kind of step takes this \"%1\" step").arg(key));

    // A step may have its kind key, "at", "after" and its kind's options; any other key fails the
    // step.
    std::vector<const char*> allowed = {keyName.constData(), "at", "after"};
    allowed.insert(allowed.end(), kind->options.begin(), kind->options.end());
    r.allowKeys(allowed);
    if (kind->checkKeys)
        kind->checkKeys(r);
    // "at" and "after" range from 0 to 3,600,000 ms (one hour); "timeout" starts at 1, so a zero
    // timeout is refused.
    if (r.has("at"))
        s.atMs = r["at"].integer(0, 3600 * 1000);
    if (r.has("after"))
        s.afterMs = r["after"].integer(0, 3600 * 1000);
    if (r.has("timeout"))
        s.timeoutMs = r["timeout"].integer(1, 3600 * 1000);
    // The kind's own read comes last, once the keys and timing are known to be valid.
    s.action = kind->read(src);
    return s;
}

QString ScenarioStep::label() const
{
    // Both calls below dispatch on whichever kind the variant holds.
    return std::visit([](const auto& a) { return a.label(); }, action);
}

void ScenarioStep::run(RunContext& run) const
{
    std::visit([&](const auto& a) { a.run(run, *this); }, action);
}

} // namespace kestrine::sim
