#pragma once

#include "sim/Vec3.h"

#include "automation/Variant.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <initializer_list>
#include <span>

namespace kestrine::sim {

// A JSON value of a scenario file and where it stands in the file (its
// JSON path, "steps[3].touch.x").
//
// Every check that fails throws Failure with that path and what is wrong
// there; the scenario parser catches it at its edge and turns it into a
// ScenarioError, so nothing outside the parser sees the exception. A reader
// of a missing key holds nothing (QJsonValue::Undefined) and fails on any
// read.
class JsonReader {
public:
    struct Failure {
        QString place;
        QString message;
    };

    // How a JSON whole number becomes a variant where the file gives no type:
    // a 32-bit integer, or (host event data, machine values) 16-bit where it
    // fits.
    enum class IntegerKind { Long, Integer };

    JsonReader(QJsonValue value, QString path) : m_value(std::move(value)), m_path(std::move(path)) {}

    const QString& path() const { return m_path; }
    const QJsonValue& value() const { return m_value; }
    [[noreturn]] void fail(const QString& message) const { throw Failure{m_path, message}; }

    bool isObject() const { return m_value.isObject(); }
    bool isArray() const { return m_value.isArray(); }
    bool isString() const { return m_value.isString(); }
    bool isNumber() const { return m_value.isDouble(); }
    bool isBool() const { return m_value.isBool(); }

    QJsonObject object() const;
    QJsonArray array() const;
    bool has(const char* key) const;
    JsonReader operator[](const char* key) const;
    JsonReader at(qsizetype i) const;
    qsizetype size() const { return array().size(); }

    // Refuses keys the object may not have: a misspelt key is an error, not
    // a setting silently ignored. "comment" is allowed everywhere.
    void allowKeys(std::initializer_list<const char*> keys) const { allowKeys(std::span(keys.begin(), keys.size())); }
    void allowKeys(std::span<const char* const> keys) const;

    QString text() const;
    bool boolean() const;
    double number() const;
    int integer(long long low, long long high) const;
    Vec3 vec3() const;

    // The value as a variant: true/false a truth value, a whole number as
    // `integers` says, any other number a double, text text, null Null, an
    // array a zero-based array, and an object with one key the typed value
    // of the trace format ({"i2": 5}, {"r8": 1}, ...).
    automation::Variant variant(IntegerKind integers) const;
    // Host event data: an array, whole numbers 16-bit where they fit.
    automation::Variant eventData() const;

    // "a number", "text", ...: what the value is, for messages.
    QString kind() const;

    // "line L, column C" of a byte offset in `text`.
    static QString lineAndColumn(const QByteArray& text, int offset);

private:
    QString child(const QString& key) const { return m_path.isEmpty() ? key : m_path + u'.' + key; }

    QJsonValue m_value;
    QString m_path;
};

} // namespace kestrine::sim
