#pragma once

#include <QString>
#include <QStringList>

namespace kestrine {

// The two profile-file operations the agent needs, with the meaning the
// Windows profile functions give them: list the section names of an INI
// file, and delete one section with all its keys.
//
// Files are addressed by native (Linux) paths; callers holding a
// Windows-style path map it first (PathMap). Text in the file is 8-bit,
// UTF-8 on this system.
//
// File format as read here:
//   - a section starts at a line whose first non-blank character is "[";
//     its name is the text up to the first "]" on that line, without the
//     blanks around it. A "[" line without "]" starts no section.
//   - every other line (keys, comments, blank lines) belongs to the section
//     above it; lines before the first section belong to none.
//   - line ends may be LF or CR LF; both are kept as they are.
//
// Invariant of every rewrite: the new content goes to a temporary file in the
// same directory that then replaces the original in one rename, so a crash
// leaves either the old file or the new one, never a mixture. A call that
// changes nothing does not touch the file at all.
class IniProfile {
public:
    // The section names of `nativePath` in file order (a name that occurs
    // twice is listed twice). Only whole names are listed, as far as
    // `capacity` characters hold them with a terminating NUL character after
    // each one and one more NUL at the end. A missing or unreadable file
    // lists nothing.
    static QStringList sectionNames(const QString& nativePath, int capacity = 4096);

    // Deletes the first section named `section` (compared without regard to
    // letter case): its header line and every line up to the next section.
    // Returns false when the file does not exist, has no such section, or
    // could not be rewritten; the file is then unchanged.
    static bool deleteSection(const QString& nativePath, const QString& section);
};

} // namespace kestrine
