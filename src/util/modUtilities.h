#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

class QLocale;
class QWidget;

// Path, file, INI-file and form-font routines shared by the agent's parts.
// Paths are Windows-style text ("C:\Temp", "D:\Apps\Bin"); the routines that
// touch files place them on the Linux file system through PathMap first.
// "Blank" below means the space character only.
namespace kestrine::modUtilities {

// Makes `sPath` end with a backslash. Trailing blanks are dropped first,
// unless the path already ends in a backslash before them, in which case it
// is left exactly as it was. Empty text becomes "\".
void AddBackslash(QString& sPath);

// The directory without blanks around it, ending in one backslash, then the
// name without blanks around it. Pure text: no file is looked at.
//   JoinPath("C:\", "PARTINFO.INI")    -> "C:\PARTINFO.INI"
//   JoinPath(" D:\Apps ", " Bin ")     -> "D:\Apps\Bin"
//   JoinPath("", "x")                  -> "\x"
QString JoinPath(const QString& sDirectory, const QString& sName);

// True when a file (not a directory, nor a device, socket or pipe) matches
// `sPath`, whose last name may hold the wildcards "*" and "?" (matched
// without regard to letter case; "*.*" matches every name). Any failure,
// such as a directory that does not exist, gives false; never raises.
bool FileExists(const QString& sPath);

// True when `sPath` names an existing directory, with or without a final
// backslash. Empty text, a file, a path with wildcards and any failure give
// false; never raises.
bool DirExists(const QString& sPath);

// Fills `names` with the section names of the INI file `sPath`, in file
// order, and returns their count. Lists at most what 4096 characters hold
// (each name followed by a NUL); only whole names are listed. A missing,
// unreadable or section-less file returns 0 and leaves `names` unchanged.
std::int16_t GetIniSectionNames(const QString& sPath, QStringList& names);

// Deletes every section of the INI file `sPath`; the file itself remains,
// with whatever stood before its first section. A file that does not exist
// is not created. Each deletion rewrites the file through a temporary file
// renamed over it, so a crash never leaves half a file. Reports nothing.
void ClearIniFile(const QString& sPath);

// Gives `frm` and every widget below it the face of the system's general
// GUI font, keeping each widget's bold, italic and point size, then applies
// the size rule of the user's locale to the children: in Chinese (Taiwan,
// PRC), Japanese and Korean locales a size below 9 points becomes 9,
// elsewhere a size of 8 points or less becomes 8. The form's own font keeps
// its size. Objects that are not widgets (timers and the like) are left
// alone. Call it first thing when a form is built.
void SetFormFont(QWidget* frm);

// The Windows language identifier (LCID) of `locale`, such as 1031 for
// German (Germany); a language of Windows' table in a region it does not
// list gives that language's main LCID, and a locale outside the table gives
// 1033.
std::int32_t LocaleToLCID(const QLocale& locale);

// The LCID of the user's locale (QLocale's default locale, which is the
// system locale unless the program set another).
std::int32_t UserDefaultLCID();

} // namespace kestrine::modUtilities
