#pragma once

#include "platform/RegStatus.h"

#include <QString>

#include <cstdint>

namespace kestrine::platform {

// The outcome of an operation that may fail, for every failure outside
// automation calls (those raise AutomationError): success, or a code, a
// message for people and, for a failure in one line of a file, that line.
// A function that can fail returns a Status and hands its other results
// out through pointers, left unspecified on failure unless it says
// otherwise.
//
// Codes. The settings store's codes (RegStatus.h) are the Win32 registry's
// error numbers, and a failure of the store keeps its code: code() ==
// RegStoreBusy reads as the store's own answer does, and isStoreFailure()
// tells a failure of the store file from one of a key or value. The other
// kinds of failure take Win32 error numbers of the same meaning, so that
// one space of numbers covers them all:
//
//   invalidArgument  87    what the caller asked for is not allowed (a refused
//                          class entry, a command line, a key path)
//   invalidData      13    the contents of a file or text are malformed
//   ioError          1117  a file other than the store cannot be read or
//                          written (the store's own is RegIoFailed)
//   loadFailed       126   a plug-in library cannot be loaded or used
//   processFailed    1067  a child process did not start, or did not end
//                          as it should
//   unavailable      1722  the message bus, or a process on it, cannot be
//                          reached, refuses or does not answer
//
// A Status is a value: success holds no message and costs no allocation.
// Modelled on LevelDB's Status; unlike it, success is Status() or
// Status::ok() and is asked with isOk().
class Status {
public:
    static constexpr std::int32_t InvalidArgument = RegInvalidParameter;  // ERROR_INVALID_PARAMETER
    static constexpr std::int32_t InvalidData = 13;                       // ERROR_INVALID_DATA
    static constexpr std::int32_t IoError = 1117;                         // ERROR_IO_DEVICE
    static constexpr std::int32_t LoadFailed = 126;                       // ERROR_MOD_NOT_FOUND
    static constexpr std::int32_t ProcessFailed = 1067;                   // ERROR_PROCESS_ABORTED
    static constexpr std::int32_t Unavailable = 1722;                     // RPC_S_SERVER_UNAVAILABLE

    // Success.
    Status() = default;
    static Status ok() { return Status(); }

    static Status notFound(QString message) { return Status(RegNotFound, std::move(message)); }
    static Status accessDenied(QString message) { return Status(RegAccessDenied, std::move(message)); }
    static Status invalidArgument(QString message) { return Status(InvalidArgument, std::move(message)); }
    static Status invalidData(QString message) { return Status(InvalidData, std::move(message)); }
    static Status ioError(QString message) { return Status(IoError, std::move(message)); }
    static Status loadFailed(QString message) { return Status(LoadFailed, std::move(message)); }
    static Status processFailed(QString message) { return Status(ProcessFailed, std::move(message)); }
    static Status unavailable(QString message) { return Status(Unavailable, std::move(message)); }
    // Any code, such as the settings store's answer; RegOk gives success
    // (and drops the message).
    static Status fromCode(std::int32_t code, QString message = {})
    {
        return code == RegOk ? Status() : Status(code, std::move(message));
    }

    bool isOk() const { return m_code == RegOk; }
    // RegOk for success.
    std::int32_t code() const { return m_code; }
    // What went wrong, for people; empty for success (and possibly for a
    // failure made from a code alone: toString() then names the code).
    const QString& message() const { return m_message; }
    // The line of a file the failure concerns, from 1; 0 when it concerns
    // no one line.
    int line() const { return m_line; }

    bool isNotFound() const { return m_code == RegNotFound; }
    bool isAccessDenied() const { return m_code == RegAccessDenied; }
    bool isInvalidArgument() const { return m_code == InvalidArgument; }
    bool isInvalidData() const { return m_code == InvalidData; }
    bool isIoError() const { return m_code == IoError; }
    bool isLoadFailed() const { return m_code == LoadFailed; }
    bool isProcessFailed() const { return m_code == ProcessFailed; }
    bool isUnavailable() const { return m_code == Unavailable; }
    // A failure of the settings store's file rather than of a key or value
    // (see platform::isStoreFailure()).
    bool isStoreFailure() const { return platform::isStoreFailure(m_code); }

    // The same failure, concerning line `line` of a file; success stays
    // success.
    Status atLine(int line) const;
    // The same failure with `context` before its message ("context:
    // message", the code's name standing in for an empty message), as a
    // caller says what it was doing; success stays success.
    Status withContext(const QString& context) const;

    // "line 12: message", the message alone when no line applies, the
    // code's name when there is no message; "success" for success.
    QString toString() const;
    // A short English name of a code: regStatusText() for the store's,
    // "invalid data" and so on for the others.
    static QString codeName(std::int32_t code);

private:
    Status(std::int32_t code, QString message) : m_code(code), m_message(std::move(message)) {}

    std::int32_t m_code = RegOk;
    int m_line = 0;
    QString m_message;
};

} // namespace kestrine::platform
