/*
 * Helpers for paths, INI files, fonts and language identifiers. The path checks first map their
 * Windows-style argument through PathMap::toNative and then test the native file system. The INI
 * helpers map the path once and pass the native path to IniProfile. SetFormFont and LocaleToLCID
 * both rest on Windows language identifiers: LocaleToLCID turns a QLocale into one through
 * LcidTable, and SetFormFont uses the user's identifier to pick a minimum font size.
 */
#include "util/modUtilities.h"

#include "util/IniProfile.h"
#include "util/PathMap.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLocale>
#include <QWidget>

namespace kestrine::modUtilities {

namespace {

// Blanks are spaces only; tabs and line ends stay.
QString trimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    return text.sliced(begin, end - begin);
}

QString trimTrailingBlanks(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == u' ')
        --end;
    return text.left(end);
}

bool hasWildcard(QStringView text)
{
    return text.contains(u'*') || text.contains(u'?');
}

// "*" matches any run of characters, "?" any one character; letters match
// without regard to case. Iterative, with one backtrack point for the last
// "*", so a long pattern cannot make it explode.
bool matchesWildcard(QStringView name, QStringView pattern)
{
    // A final ".*" also matches a name without any extension, so "*.*"
    // matches every name and "noext.*" matches "noext".
    if (pattern.endsWith(u".*") && matchesWildcard(name, pattern.chopped(2)))
        return true;
    // n walks the name and p the pattern; starP and starN remember the last "*" and the name
    // position it was tried at, with -1 meaning no star seen yet. Example: "a*c" against "abxc"
    // matches a and records the star. It then fails on b, so the star absorbs b, then x, until c
    // meets c.
    qsizetype n = 0, p = 0;
    qsizetype starP = -1, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size()
                   && (pattern[p] == u'?' || pattern[p].toCaseFolded() == name[n].toCaseFolded())) {
            ++p;
            ++n;
        } else if (starP >= 0) {
            // On a mismatch after a star, the star takes one more character and matching resumes
            // just behind it; earlier stars are never revisited.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty rest, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

struct LcidRow {
    QLocale::Language language;
    QLocale::Territory territory;  // AnyTerritory: the language's main LCID
    std::int32_t lcid;
};

// Windows language identifiers of the languages the agent knows about. The
// first row of a language is its main LCID, used for regions not listed.
constexpr LcidRow LcidTable[] = {
    {QLocale::Chinese, QLocale::Taiwan, 1028},
    {QLocale::Chinese, QLocale::China, 2052},
    {QLocale::Chinese, QLocale::HongKong, 3076},
    {QLocale::Chinese, QLocale::Singapore, 4100},
    {QLocale::Chinese, QLocale::Macau, 5124},
    {QLocale::Czech, QLocale::AnyTerritory, 1029},
    {QLocale::Danish, QLocale::AnyTerritory, 1030},
    {QLocale::German, QLocale::Germany, 1031},
    {QLocale::German, QLocale::Switzerland, 2055},
    {QLocale::German, QLocale::Austria, 3079},
    {QLocale::German, QLocale::Luxembourg, 4103},
    {QLocale::German, QLocale::Liechtenstein, 5127},
    {QLocale::Greek, QLocale::AnyTerritory, 1032},
    {QLocale::English, QLocale::UnitedStates, 1033},
    {QLocale::English, QLocale::UnitedKingdom, 2057},
    {QLocale::English, QLocale::Australia, 3081},
    {QLocale::English, QLocale::Canada, 4105},
    {QLocale::English, QLocale::NewZealand, 5129},
    {QLocale::English, QLocale::Ireland, 6153},
    {QLocale::English, QLocale::SouthAfrica, 7177},
    {QLocale::Spanish, QLocale::Spain, 3082},
    {QLocale::Spanish, QLocale::Mexico, 2058},
    {QLocale::Finnish, QLocale::AnyTerritory, 1035},
    {QLocale::French, QLocale::France, 1036},
    {QLocale::French, QLocale::Belgium, 2060},
    {QLocale::French, QLocale::Canada, 3084},
    {QLocale::French, QLocale::Switzerland, 4108},
    {QLocale::French, QLocale::Luxembourg, 5132},
    {QLocale::Hungarian, QLocale::AnyTerritory, 1038},
    {QLocale::Italian, QLocale::Italy, 1040},
    {QLocale::Italian, QLocale::Switzerland, 2064},
    {QLocale::Japanese, QLocale::AnyTerritory, 1041},
    {QLocale::Korean, QLocale::AnyTerritory, 1042},
    {QLocale::Dutch, QLocale::Netherlands, 1043},
    {QLocale::Dutch, QLocale::Belgium, 2067},
    {QLocale::NorwegianBokmal, QLocale::AnyTerritory, 1044},
    {QLocale::NorwegianNynorsk, QLocale::AnyTerritory, 2068},
    {QLocale::Polish, QLocale::AnyTerritory, 1045},
    {QLocale::Portuguese, QLocale::Brazil, 1046},
    {QLocale::Portuguese, QLocale::Portugal, 2070},
    {QLocale::Russian, QLocale::AnyTerritory, 1049},
    {QLocale::Swedish, QLocale::Sweden, 1053},
    {QLocale::Swedish, QLocale::Finland, 2077},
    {QLocale::Turkish, QLocale::AnyTerritory, 1055},
};

bool isEastAsianLcid(std::int32_t lcid)
{
    // Only these four identifiers count: Chinese (Taiwan), Japanese, Korean and Chinese (China);
    // the other Chinese regions of the table do not.
    return lcid == 1028 || lcid == 1041 || lcid == 1042 || lcid == 2052;
}

} // namespace

void AddBackslash(QString& sPath)
{
    // Example: "C:\Dir  " becomes "C:\Dir\"; a text that already ends in a backslash once its
    // trailing blanks are removed is left untouched.
    const QString t = trimTrailingBlanks(sPath);
    if (!t.endsWith(u'\\'))
        sPath = t + u'\\';
}

QString JoinPath(const QString& sDirectory, const QString& sName)
{
    // Example: " C:\Dir " and " a.ini " give "C:\Dir\a.ini"; only spaces are trimmed.
    QString directory = trimBlanks(sDirectory);
    AddBackslash(directory);
    return directory + trimBlanks(sName);
}

bool FileExists(const QString& sPath)
{
    const QString native = PathMap::toNative(sPath);
    const qsizetype slash = native.lastIndexOf(u'/');
    // A path that cannot be placed, or that ends in a separator, names no file. Wildcards are
    // honoured only in the last name; a "*" in the folder part is taken literally.
    if (native.isEmpty() || slash < 0 || slash == native.size() - 1)
        return false;
    const QString pattern = native.mid(slash + 1);
    if (!hasWildcard(pattern))
        return QFileInfo(native).isFile();
    // A slash at position 0 means the file sits in the root folder, which left(0) would make
    // empty.
    const QString folder = slash == 0 ? QStringLiteral("/") : native.left(slash);
    // QDir::Files without QDir::System leaves out devices, sockets and pipes.
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QString& file : files) {
        if (matchesWildcard(file, pattern))
            return true;
    }
    return false;
}

bool DirExists(const QString& sPath)
{
    // Any "*" or "?" makes the answer false before the path is even mapped.
    if (sPath.isEmpty() || hasWildcard(sPath))
        return false;
    const QString native = PathMap::toNative(sPath);
    return !native.isEmpty() && QFileInfo(native).isDir();
}

std::int16_t GetIniSectionNames(const QString& sPath, QStringList& names)
{
    const QString native = PathMap::toNative(sPath);
    if (native.isEmpty())
        return 0;
    // 4096 characters at most, with a NUL after each name and one more at
    // the end, so no name comes back cut off.
    const QStringList found = IniProfile::sectionNames(native, 4096);
    if (found.isEmpty())
        return 0;
    names = found;
    // The cast cannot overflow: every name uses at least one of the 4095 characters left after the
    // final NUL, so at most 4095 names come back.
    return std::int16_t(found.size());
}

void ClearIniFile(const QString& sPath)
{
    if (!FileExists(sPath))
        return;
    QStringList names;
    const std::int16_t n = GetIniSectionNames(sPath, names);
    if (n == 0)
        return;
    const QString native = PathMap::toNative(sPath);
    // Each call reads and rewrites the file anew. A name listed twice is deleted twice, which
    // removes both sections because each call takes the first match. Failures are not reported,
    // and lines before the first section stay.
    for (std::int16_t i = 0; i < n; ++i)
        IniProfile::deleteSection(native, names[i]);
}

void SetFormFont(QWidget* frm)
{
    const QString face = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    QFont formFont = frm->font();
    formFont.setFamily(face);
    frm->setFont(formFont);

    const bool eastAsian = isEastAsianLcid(UserDefaultLCID());
    const QList<QWidget*> controls = frm->findChildren<QWidget*>();
    for (QWidget* control : controls) {
        const QFont saved = control->font();
        QFont font = saved;
        font.setFamily(face);
        // Only the family and possibly the size differ from the saved font; bold and italic are
        // carried over.
        font.setBold(saved.bold());
        font.setItalic(saved.italic());
        qreal size = saved.pointSizeF();
        if (size > 0) {  // a font sized in pixels has no point size to adjust
            // For East Asian languages, point sizes below 9 become 9; otherwise sizes below 8
            // become 8. Larger sizes stay.
            if (eastAsian && size < 9)
                size = 9;
            else if (!eastAsian && size <= 8)
                size = 8;
            font.setPointSizeF(size);
        }
        control->setFont(font);
    }
}

std::int32_t LocaleToLCID(const QLocale& locale)
{
    const QLocale::Language language = locale.language();
    if (language == QLocale::Chinese) {
        // Chinese is told apart by region, and for regions not listed by
        // script: traditional characters are read as in Taiwan.
        for (const LcidRow& row : LcidTable) {
            if (row.language == language && row.territory == locale.territory())
                return row.lcid;
        }
        // Example: Chinese in Taiwan gives 1028 from the table. Chinese in a region the table
        // lacks gives 1028 with traditional script and 2052 with any other script.
        return locale.script() == QLocale::TraditionalChineseScript ? 1028 : 2052;
    }
    std::int32_t main = 0;
    // An exact region wins wherever its row is; otherwise the language's first row is kept.
    // Example: German in Belgium gives 1031, Spanish in Argentina gives 3082, and a language not
    // in the table gives 1033.
    for (const LcidRow& row : LcidTable) {
        if (row.language != language)
            continue;
        if (row.territory == locale.territory())
            return row.lcid;
        if (main == 0)
            main = row.lcid;
    }
    return main != 0 ? main : 1033;
}

std::int32_t UserDefaultLCID()
{
    // QLocale() is the application's default locale, which is the system locale unless a default
    // was set.
    return LocaleToLCID(QLocale());
}

} // namespace kestrine::modUtilities
