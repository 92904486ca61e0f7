/*
 * Keeps the probe's tips, found by name without letter case, takes the head angles from the active
 * tip, and places the probe backed off after each touch.
 */
#include "sim/SimProbe.h"

namespace kestrine::sim {

SimProbe::SimProbe()
{
    // This matches the default active tip, so headA() answers 45 at the start.
    m_tips.push_back(Tip{QStringLiteral("T1"), 45, 90});
}

void SimProbe::setTip(const Tip& tip)
{
    for (Tip& existing : m_tips) {
        if (existing.name.compare(tip.name, Qt::CaseInsensitive) == 0) {
            existing = tip;
            return;
        }
    }
    m_tips.push_back(tip);
}

const SimProbe::Tip* SimProbe::tip(const QString& name) const
{
    for (const Tip& t : m_tips) {
        if (t.name.compare(name, Qt::CaseInsensitive) == 0)
            return &t;
    }
    return nullptr;
}

double SimProbe::headA() const
{
    const Tip* t = tip(m_activeTip);
    return t ? t->indexA : 0;
}

double SimProbe::headB() const
{
    const Tip* t = tip(m_activeTip);
    return t ? t->indexB : 0;
}

SimProbe::Touch SimProbe::touch(const SurfacePoint& surface)
{
    // For example, the point (10, 0, 0) with normal (0, 0, 1) and a backoff of 2 gives the
    // position (10, 0, 2). The distance moved equals the backoff only when the normal has unit
    // length.
    m_position = surface.point + surface.normal * m_backoff;
    return Touch{surface, m_position};
}

} // namespace kestrine::sim
