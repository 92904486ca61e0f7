#pragma once

#include "platform/RegStatus.h"

#include <QByteArray>
#include <QString>

namespace kestrine::platform {

class RegistryStore;

// The outcome of a registry-file import or export: success, or a message
// with the line of the file it concerns (0 when it concerns no one line).
// A failure of the store itself (busy, read-only, disk full, damaged) is not
// the file's: it carries no line, and storeStatus() tells which it was.
class RegFileStatus {
public:
    static RegFileStatus ok() { return RegFileStatus(); }
    static RegFileStatus error(int line, QString message)
    {
        RegFileStatus s;
        s.m_ok = false;
        s.m_line = line;
        s.m_message = std::move(message);
        return s;
    }
    static RegFileStatus storeError(RegStatus status, QString message)
    {
        RegFileStatus s = error(0, std::move(message));
        s.m_storeStatus = status;
        return s;
    }

    bool isOk() const { return m_ok; }
    int line() const { return m_line; }
    const QString& message() const { return m_message; }
    // RegOk unless the store failed (then one of isStoreFailure()).
    RegStatus storeStatus() const { return m_storeStatus; }
    // "line 12: message", or the message alone when no line applies.
    QString toString() const
    {
        return m_line > 0 ? QStringLiteral("line %1: %2").arg(m_line).arg(m_message) : m_message;
    }

private:
    bool m_ok = true;
    int m_line = 0;
    QString m_message;
    RegStatus m_storeStatus = RegOk;
};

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
// Export writes version 5.00 in UTF-16LE with its byte-order mark and CRLF
// line ends, which Windows' registry editor reads back: each key from the
// one given down, subkeys in the store's order, values in creation order.
// Exporting, importing the result and exporting again gives the same bytes.
class RegFile {
public:
    // Far above any settings file (the demo settings are a few kilobytes).
    static constexpr qint64 MaxFileSize = 64 * 1024 * 1024;

    // Reads the file at `path`, at most MaxFileSize bytes (an error beyond).
    static RegFileStatus readFile(const QString& path, QByteArray* bytes);
    // Decodes the contents of a registry file as import reads them: UTF-16LE
    // after its byte-order mark, else UTF-8 (after its mark, if any), else
    // Windows-1252. Errors for UTF-16 big-endian, odd-length UTF-16 and
    // contents over MaxFileSize.
    static RegFileStatus decode(const QByteArray& bytes, QString* text);

    // Imports the file at `path`.
    static RegFileStatus importFile(RegistryStore& store, const QString& path);
    // Imports the contents of a file: either format, either encoding.
    static RegFileStatus importBytes(RegistryStore& store, const QByteArray& bytes);
    // Imports text already decoded (such as settings embedded in another
    // file); the first line is still the format's header.
    static RegFileStatus importText(RegistryStore& store, const QString& text);

    // Keys nested deeper below the exported key are refused (the registry's
    // own limit is 512 levels).
    static constexpr int MaxExportDepth = 512;

    // Exports the key `keyPath` ("HKEY_LOCAL_MACHINE\SOFTWARE\Korvatek",
    // "HKLM\..." or "HKCR\...") with everything below it. The file is
    // replaced as a whole or not at all.
    static RegFileStatus exportFile(RegistryStore& store, const QString& keyPath, const QString& path);
    static RegFileStatus exportBytes(RegistryStore& store, const QString& keyPath, QByteArray* bytes);

    // Splits a full key path into its hive's predefined handle and the path
    // below it. Accepts HKEY_LOCAL_MACHINE, HKLM, HKEY_CLASSES_ROOT, HKCR,
    // in any case. False for any other first component.
    static bool splitKeyPath(const QString& fullPath, RegHandle* root, QString* relative);
};

} // namespace kestrine::platform
