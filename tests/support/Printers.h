/*
 * GoogleTest PrintTo overloads make failure messages show Variants through debugText and JSON
 * values as compact JSON text.
 */
#pragma once

#include "automation/Variant.h"

#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <ostream>

// Readable values in test failure messages.
namespace kestrine::automation {
// Declared in the Variant's own namespace so GoogleTest finds it by argument-dependent lookup.
inline void PrintTo(const Variant& v, std::ostream* os)
{
    *os << v.debugText().toStdString();
}
} // namespace kestrine::automation

inline void PrintTo(const QJsonValue& v, std::ostream* os)
{
    QJsonDocument doc;
    // Only objects and arrays can form a QJsonDocument; scalars print through QVariant's string
    // form.
    if (v.isObject())
        doc = QJsonDocument(v.toObject());
    else if (v.isArray())
        doc = QJsonDocument(v.toArray());
    else {
        *os << v.toVariant().toString().toStdString();
        return;
    }
    *os << doc.toJson(QJsonDocument::Compact).toStdString();
}
