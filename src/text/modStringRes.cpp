#include "text/modStringRes.h"

#include "automation/AutomationError.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryStore.h"
#include "platform/TextCodec.h"
#include "text/ResLibrary.h"
#include "util/PathMap.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>

#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcResStrings, "kestrine.text")

// Module state and its invariants:
//   1. While ResEnabled is false no lookup loads anything, and every text is
//      empty text.
//   2. ResLibraries holds at most one entry per file name; the entries were
//      all loaded for ResLanguage (SetResLanguage empties the cache whenever
//      the code changes) or for a language a caller named explicitly.
//   3. registryStep is non-zero exactly while LoadResLibrary reads the
//      install directory; a lookup that needs the registry step again inside
//      it (a registry error asking for its own description) is answered as
//      "not found" and sets chainBroken.
//
// Rejected alternative for 3: remembering a failed search. That would keep a
// library that appears later (a repaired installation) unseen until the
// language changes, and the search is cheap.
namespace kestrine::modStringRes {

namespace {

using automation::AutomationError;
using automation::Variant;

// LoadStringA into a buffer of 1024 characters: 1023 and the NUL.
constexpr qsizetype MaxTextLength = 1023;
constexpr int MaxArguments = 10;

struct ResLibraryEntry {
    std::unique_ptr<ResLibrary> hModule;
    QString sFileName;
};

struct ModuleState {
    bool ResEnabled = false;
    QString ResLanguage;
    std::vector<ResLibraryEntry> ResLibraries;  // ResLibraryCount = size() - 1
    QString programFolder;                      // empty: the executable's folder
    int registryStep = 0;
    bool chainBroken = false;
    bool reportedMissing = false;               // the loud warning, once per InitResStrings()
};

ModuleState& module()
{
    static ModuleState state;
    return state;
}

std::int32_t ResBlockBase(std::int32_t id)
{
    return id / 1000 * 1000;  // integer division truncates toward zero, as "\" does
}

const ResLibrary* FindResLibrary(const QString& sFileName)
{
    for (const ResLibraryEntry& entry : module().ResLibraries) {
        if (entry.sFileName == sFileName)
            return entry.hModule.get();
    }
    return nullptr;
}

void FreeResLibraries()
{
    if (!module().ResEnabled)
        return;
    module().ResLibraries.clear();
}

// The install directory as the settings store holds it (Windows-style
// text), read through the store's own key class: the registry key class
// (RegEntry) describes its errors with this module's texts. "Common" is
// opened or created component by component, as RegEntry's CreateKey does,
// and a failure raises what RegEntry raises for it (5000 from
// "RegEntry.CreateInternal", the component named by text 70002, or 70001
// for the last).
QString readInstallDirectory()
{
    const std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::instance();
    const QString path = QString::fromLatin1(platform::SettingsRoot) + QStringLiteral("\\Common");
    platform::RegistryKey key;
    QString failed;
    bool failedLast = false;
    if (platform::RegistryKey::openOrCreatePath(*store, platform::LocalMachineRoot, path,
                                                platform::RegAccess::Read | platform::RegAccess::Write, &key, &failed,
                                                &failedLast)
        != platform::RegOk)
        throw AutomationError(5000, QStringLiteral("RegEntry.CreateInternal"), FormatResString(failedLast ? 70001 : 70002, {failed}));
    QByteArray data;
    if (store->queryValue(key.handle(), QStringLiteral("InstallDirectory"), nullptr, &data, 255) != platform::RegOk)
        return {};
    if (data.endsWith('\0'))
        data.chop(1);
    return platform::TextCodec::fromUtf8(data);
}

std::unique_ptr<ResLibrary> loadFromFolder(const QString& folder, const QString& sFileName)
{
    const QString native = PathMap::toNative(folder + sFileName);
    return native.isEmpty() ? nullptr : ResLibrary::load(native);
}

// The install directory's "Bin" step of the search. See invariant 3.
std::unique_ptr<ResLibrary> loadFromInstallDirectory(const QString& sFileName)
{
    ModuleState& m = module();
    if (m.registryStep > 0) {
        m.chainBroken = true;
        return nullptr;
    }
    struct StepScope {
        StepScope() { ++module().registryStep; module().chainBroken = false; }
        ~StepScope() { --module().registryStep; }
    } scope;
    try {
        return loadFromFolder(readInstallDirectory() + QStringLiteral("\\Bin"), sFileName);
    } catch (const AutomationError& error) {
        if (!m.chainBroken)
            throw;
        // The error could not even be described: the library that holds
        // the registry texts is the one missing. Report it and go on as
        // for a library that is not there.
        qCWarning(lcResStrings).noquote()
            << "cannot read the install directory while looking for" << sFileName << ":"
            << error.number() << error.source() << error.description();
        return nullptr;
    }
}

#ifndef KESTRINE_TEXT_DIR_FROM_BIN
#define KESTRINE_TEXT_DIR_FROM_BIN "../share/kestrine/Bin"
#endif

// The data folder of an installed kestrine, found from the program folder
// (bin/ -> share/kestrine/Bin), so that an installation that moves (another
// prefix, DESTDIR, a package) still finds its texts. In a build tree the
// libraries sit in the program folder itself and this folder is absent.
QString installedDataFolder()
{
    return QDir::cleanPath(ResProgramFolder() + u'/' + QStringLiteral(KESTRINE_TEXT_DIR_FROM_BIN));
}

std::unique_ptr<ResLibrary> loadFromDataFolder(const QString& sFileName)
{
    // The file name carries the Windows separator: "\ENU70000.DLL".
    return ResLibrary::load(installedDataFolder() + u'/' + sFileName.mid(1));
}

// No library anywhere means every text the operator reads is the stand-in,
// which nobody looking at a log would connect with a broken installation.
// Say so once, naming where the loader looked.
void reportMissingLibrary(const QString& sFileName)
{
    ModuleState& m = module();
    if (m.reportedMissing)
        return;
    m.reportedMissing = true;
    qCWarning(lcResStrings).noquote().nospace()
        << "operator text library " << sFileName.mid(1) << " not found in the program folder "
        << QDir::cleanPath(ResProgramFolder()) << ", the data folder " << installedDataFolder()
        << " or the install directory's Bin folder; the operator sees \"" << ResourceFileNotFound
        << "\" instead of every text";
}

const ResLibrary* LoadResLibrary(std::int32_t id, const Variant& vLanguage)
{
    ModuleState& m = module();
    if (!m.ResEnabled)
        return nullptr;
    const QString code = vLanguage.isMissing() ? m.ResLanguage : LanguageCode(vLanguage.toLong());
    const QString sFileName = ResLibraryFileName(id, code);
    if (const ResLibrary* cached = FindResLibrary(sFileName))
        return cached;

    std::unique_ptr<ResLibrary> h = loadFromFolder(ResProgramFolder(), sFileName);
    if (!h)
        h = loadFromDataFolder(sFileName);
    if (!h)
        h = loadFromInstallDirectory(sFileName);
    if (!h) {
        reportMissingLibrary(sFileName);
        return nullptr;
    }
    // A lookup nested in the registry step may have loaded this very file
    // meanwhile; keep the first copy so that each name is cached once.
    if (const ResLibrary* cached = FindResLibrary(sFileName))
        return cached;
    m.ResLibraries.push_back({std::move(h), sFileName});
    return m.ResLibraries.back().hModule.get();
}

QString ReplaceAll(const QString& text, const QString& find, const QString& replacement)
{
    if (find.isEmpty())
        return text;
    QString out;
    qsizetype scan = 0;
    for (;;) {
        const qsizetype hit = text.indexOf(find, scan, Qt::CaseSensitive);
        if (hit < 0)
            break;
        out += QStringView(text).sliced(scan, hit - scan);
        out += replacement;
        scan = hit + find.size();
    }
    out += QStringView(text).sliced(scan);
    return out;
}

QString SubstituteArgs(QString text, std::span<const Variant> args)
{
    const int count = std::min<int>(int(args.size()), MaxArguments);
    for (int i = 0; i < count; ++i) {
        if (args[i].isMissing())
            continue;
        try {
            text = ReplaceAll(text, u'%' + QString::number(i) + u'%', args[i].toString());
        } catch (const AutomationError&) {
            // An argument without a text form leaves its placeholder alone.
        }
    }
    return text;
}

// The text as LoadStringA hands it over: cut to the buffer, and ended by
// the first NUL character.
QString asLoadedText(QString text)
{
    if (text.size() > MaxTextLength) {
        qsizetype keep = MaxTextLength;
        if (text[keep - 1].isHighSurrogate())
            --keep;  // never leave half a character behind
        text.truncate(keep);
    }
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

struct LanguageRow {
    std::int32_t lcid;
    const char16_t* code;
};

constexpr LanguageRow LanguageTable[] = {
    {-1, u"PIG"},   {1028, u"CHT"}, {1030, u"DAN"}, {1031, u"DEU"}, {1033, u"ENU"},
    {1034, u"ESP"}, {1036, u"FRA"}, {1040, u"ITA"}, {1041, u"JPN"}, {1042, u"KOR"},
    {1043, u"NLD"}, {1044, u"NOR"}, {1046, u"PTB"}, {1053, u"SVE"}, {2052, u"CHS"},
    {2055, u"DES"}, {2057, u"ENG"}, {2058, u"ESM"}, {2060, u"FRB"}, {2064, u"ITS"},
    {2067, u"NLB"}, {2068, u"NON"}, {2070, u"PTG"}, {3079, u"DEA"}, {3081, u"ENA"},
    {3082, u"ESN"}, {3084, u"FRC"}, {4105, u"ENC"}, {4108, u"FRS"}, {5129, u"ENZ"},
    {6153, u"ENI"},
};

} // namespace

void InitResStrings()
{
    // Unlike a bare reset of the count, emptying the cache here also
    // releases libraries of an earlier run instead of losing track of them.
    module().ResLibraries.clear();
    module().ResEnabled = true;
    module().reportedMissing = false;
}

bool SetResLanguage(std::int32_t lID, std::int32_t* plSelected)
{
    if (lID == 0)
        lID = 1033;
    if (plSelected)
        *plSelected = lID;
    const QString code = LanguageCode(lID);
    if (code != module().ResLanguage) {
        FreeResLibraries();
        module().ResLanguage = code;
        module().ResEnabled = true;
    }
    return true;
}

void EndResStrings()
{
    FreeResLibraries();
    module().ResLanguage.clear();
    module().ResEnabled = false;
}

QString GetResString(std::int32_t id)
{
    return GetResString(id, Variant::missing());
}

QString GetResString(std::int32_t id, const Variant& vLanguage)
{
    if (!module().ResEnabled)
        return {};
    const ResLibrary* h = LoadResLibrary(id, vLanguage);
    if (!h)
        return ResourceFileNotFound.toString();
    const QString text = asLoadedText(h->text(id));
    if (!text.isEmpty())
        return text;
    if (id % 1000 != 0)
        return FormatResString(ResBlockBase(id), {QString::number(id)});
    return ResourceFileNotFound.toString();
}

QString FormatResString(std::int32_t id, const QStringList& args)
{
    std::vector<Variant> values;
    values.reserve(std::size_t(std::min<qsizetype>(args.size(), MaxArguments)));
    for (qsizetype i = 0; i < args.size() && i < MaxArguments; ++i)
        values.emplace_back(args[i]);
    return FormatResStringArgs(id, values);
}

QString FormatResStringArgs(std::int32_t id, std::span<const Variant> args)
{
    if (!module().ResEnabled)
        return {};
    return SubstituteArgs(GetResString(id), args);
}

QString ResolveResText(const QString& sText)
{
    if (!module().ResEnabled)
        return {};
    if (sText.startsWith(u'@'))
        return GetResString(Variant(sText.mid(1)).toLong());
    if (sText.size() == 1)
        return sText;
    return u'[' + sText + u']';
}

QString LanguageCode(std::int32_t lID)
{
    for (const LanguageRow& row : LanguageTable) {
        if (row.lcid == lID)
            return QString::fromUtf16(row.code);
    }
    return QStringLiteral("ENU");
}

QString ResLibraryFileName(std::int32_t id, const QString& code)
{
    // Format "00000": at least five digits, the sign (if any) before them.
    const std::int64_t base = ResBlockBase(id);
    const QString digits = QString::number(base < 0 ? -base : base).rightJustified(5, u'0');
    return u'\\' + code + (base < 0 ? QStringLiteral("-") : QString()) + digits + QStringLiteral(".DLL");
}

bool ResStringsEnabled()
{
    return module().ResEnabled;
}

QString ResLanguage()
{
    return module().ResLanguage;
}

QStringList LoadedResLibraries()
{
    QStringList names;
    for (const ResLibraryEntry& entry : module().ResLibraries)
        names.append(entry.sFileName);
    return names;
}

void SetResProgramFolder(const QString& sFolder)
{
    module().programFolder = sFolder;
}

QString ResProgramFolder()
{
    if (!module().programFolder.isEmpty())
        return module().programFolder;
    return QCoreApplication::applicationDirPath();
}

QString ResDataFolder()
{
    return installedDataFolder();
}

} // namespace kestrine::modStringRes
