#pragma once

#include "sim/SimObject.h"

#include "automation/Variant.h"

#include <QHash>
#include <functional>
#include <vector>

namespace kestrine::sim {

// A simulated machine data object ("Dravmor.Dravmor"): the live machine
// state the agent reads by member name. Every value can be set at any time
// and is read back as set, with its automation type.
//
// Members: Initialize(process, handle) -> the configured result (True);
// read properties MpOnLine (True), S0 (i2 0), S0D (""), S7, S8 and s1 (r8 0
// each); and the indexed read property s(i, j) -> r8, 0 for every pair never
// set. Member names are matched without regard to letter case, so "S1" is
// the same property as "s1" (and differs from "s").
class SimMachine : public SimObject {
public:
    SimMachine();

    QString typeName() const override { return QStringLiteral("Dravmor"); }

    // One of MpOnLine, S0, S0D, S7, S8, s1 (any letter case); another name
    // throws std::invalid_argument.
    void setValue(const QString& member, automation::Variant value);
    automation::Variant value(const QString& member) const;

    // The answer of s(i, j).
    void setResult(int i, int j, double value);
    double result(int i, int j) const;

    void setInitializeResult(automation::Variant result) { m_initializeResult = std::move(result); }
    // The two arguments of the last Initialize call (none before one).
    const std::vector<automation::Variant>& initializeArgs() const { return m_initializeArgs; }
    // Called at every read of MpOnLine, before it answers: a warm-up that
    // starts at the agent's first look shows it the same machine whatever
    // its own start cost.
    void setOnLineReadHook(std::function<void()> hook) { m_onLineReadHook = std::move(hook); }

protected:
    const automation::MemberTable& members() const override;

private:
    static automation::Variant doInitialize(SimMachine& m, automation::ArgList& a);
    static automation::Variant doResult(SimMachine& m, automation::ArgList& a);
    static quint64 resultKey(qint32 i, qint32 j) { return (quint64(quint32(i)) << 32) | quint32(j); }

    QHash<QString, automation::Variant> m_values;  // keyed by lower-case member name
    QHash<quint64, double> m_results;
    automation::Variant m_initializeResult = automation::Variant(true);
    std::vector<automation::Variant> m_initializeArgs;
    std::function<void()> m_onLineReadHook;
};

} // namespace kestrine::sim
