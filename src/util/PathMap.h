#pragma once

#include <QString>

namespace kestrine {

// Places the Windows-style paths that the registry store and the host hand
// to the agent ("C:\", "D:\Apps\Bin", "\Bin\ENU70000.DLL") onto the Linux
// file system. Every routine that touches a file maps its path here first.
//
// Rules, in the order they are tried:
//   1. Empty text places nothing.
//   2. A path starting with "/" is a native absolute path and is taken as it
//      is, except that "\" also separates its names.
//   3. "X:" followed by a separator or by nothing is a drive path: the drive
//      letter (either case) is looked up in the drive table, and the rest is
//      placed below the drive's folder. "X:name" (no separator) is taken as
//      "X:\name": there is no per-drive current directory here.
//   4. A path starting with one separator is rooted on the current drive,
//      which is always C:.
//   5. "\\server\share" names and "\\?\" prefixes place nothing.
//   6. Any other path is relative to the process's current directory.
//
// For drive paths, "\" and "/" both separate names, empty names and "." are
// skipped, ".." goes up one level but never above the drive's folder, and
// each name is matched to an existing entry without regard to letter case
// when an entry of exactly that name is absent (the first such entry in name
// order wins). Names that match nothing are kept as written, so a path to a
// file still to be created keeps its spelling.
//
// Drive table: the registry key SOFTWARE\Kestrine\Drives below
// HKEY_LOCAL_MACHINE, one text value per drive named "C:", "D:", ... whose
// data is the native absolute folder of that drive. When the table has no
// "C:", drive C: is $KESTRINE_HOME/drive_c (KESTRINE_HOME defaults to
// $XDG_DATA_HOME/kestrine, else ~/.local/share/kestrine), and that folder is
// created the first time it is used. Any other drive is known only through
// the table. A table entry that is not an absolute native path is ignored.
class PathMap {
public:
    // The native path for `path`, or empty text when the path cannot be
    // placed (rules 1 and 5, an unknown drive, or a drive table that cannot
    // be read). Never raises.
    static QString toNative(const QString& path);

    // The native folder of drive `letter` ('A' to 'Z', either case), or empty
    // text when the drive is unknown. Creates the default folder of C: when
    // it is used. Never raises.
    static QString driveFolder(QChar letter);

    // The folder that holds Kestrine's own files.
    static QString kestrineHome();

    // Registry location of the drive table.
    static constexpr const char* DriveTableRoot = "SOFTWARE\\Kestrine";
    static constexpr const char* DriveTableKey = "Drives";
};

} // namespace kestrine
