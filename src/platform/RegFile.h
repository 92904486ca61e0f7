#pragma once

#include "platform/RegStatus.h"
#include "platform/Status.h"

#include <QByteArray>
#include <QString>

namespace kestrine::platform {

class RegistryStore;

// Registry-editor files (".reg"), as Windows' registry editor writes and
// reads them.
//
// Import reads both formats: "Windows Registry Editor Version 5.00" (as
// Windows writes it, UTF-16LE with a byte-order mark; UTF-8 is read too) and
// "REGEDIT4" (8-bit text: UTF-8, or Windows-1252 when the file is not valid
// UTF-8). It understands key lines "[HKEY_...\path]", key deletions
// "[-HKEY_...\path]" (the key with everything below it), value lines
// "name"=... and @=... (the default value) with string, dword:, hex: and
// hex(n): data, lines continued with a trailing "\", value deletions
// "name"=-, and ";" comment lines. Text values (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) are stored as UTF-8 with their NULs, as the store keeps
// text. The hives are HKEY_LOCAL_MACHINE (HKLM) and HKEY_CLASSES_ROOT (HKCR).
//
// Names and texts are kept exactly: a name that begins with U+FEFF keeps it,
// both ways.
//
// Size. A registry file (or settings text) larger than MaxFileSize is not
// read: import answers an error without reading more than MaxFileSize + 1
// bytes, so a device or a pipe that never ends is refused too.
//
// An import is all or nothing: the whole file is read and checked first, then
// applied in one transaction; any error, in the text or while applying (a
// write-protected key), leaves the store as it was, and the status names
// the line.
//
// Failures. Every operation answers a Status: a fault of the text is
// invalidData with the line it is in (line() 0 when it concerns no one
// line, such as a file too large); a file that cannot be read or written is
// an ioError; an operation of the store that a line asked for and the store
// refused (a write-protected key) keeps the store's code and names the line;
// a failure of the store itself (busy, read-only, disk full, damaged:
// isStoreFailure()) carries the store's code and error() and no line, as it
// is not the file's.
//
// Export writes version 5.00 in UTF-16LE with its byte-order mark and CRLF
// line ends, which Windows' registry editor reads back: each key from the
// one given down, subkeys in the store's order, values in creation order.
// Exporting, importing the result and exporting again gives the same bytes.
class RegFile {
public:
    // Far above any settings file (the demo settings are a few kilobytes).
    static constexpr qint64 MaxFileSize = 64 * 1024 * 1024;

    // Reads the file at `path`, at most MaxFileSize bytes (an error beyond).
    static Status readFile(const QString& path, QByteArray* bytes);
    // Decodes the contents of a registry file as import reads them: UTF-16LE
    // after its byte-order mark, else UTF-8 (after its mark, if any), else
    // Windows-1252. Errors for UTF-16 big-endian, odd-length UTF-16 and
    // contents over MaxFileSize.
    static Status decode(const QByteArray& bytes, QString* text);

    // Imports the file at `path`.
    static Status importFile(RegistryStore& store, const QString& path);
    // Imports the contents of a file: either format, either encoding.
    static Status importBytes(RegistryStore& store, const QByteArray& bytes);
    // Imports text already decoded (such as settings embedded in another
    // file); the first line is still the format's header.
    static Status importText(RegistryStore& store, const QString& text);

    // Keys nested deeper below the exported key are refused (the registry's
    // own limit is 512 levels).
    static constexpr int MaxExportDepth = 512;

    // Exports the key `keyPath` ("HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek",
    // "HKLM\..." or "HKCR\...") with everything below it. The file is
    // replaced as a whole or not at all.
    static Status exportFile(RegistryStore& store, const QString& keyPath, const QString& path);
    static Status exportBytes(RegistryStore& store, const QString& keyPath, QByteArray* bytes);

    // Splits a full key path into its hive's predefined handle and the path
    // below it. Accepts HKEY_LOCAL_MACHINE, HKLM, HKEY_CLASSES_ROOT, HKCR,
    // in any case. False for any other first component.
    static bool splitKeyPath(const QString& fullPath, RegHandle* root, QString* relative);
};

} // namespace kestrine::platform
