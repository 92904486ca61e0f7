#pragma once

#include "sim/VirtualPart.h"

#include <QString>
#include <vector>

namespace kestrine::sim {

// The simulated machine's probe: its name (the registry's "Probes\<name>"),
// its tips with the head angles each one needs, the active tip, how far the
// probe backs off after a touch, and where it is.
//
// A touch: the probe meets the surface at a point and backs off along the
// surface's outward normal by backoff() millimetres. The machine reports the
// touched point first and, asked for its position ("CP"), the point it
// backed off to; the agent's difference vector, touched point minus that
// position, is therefore the inward normal times the back-off distance: the
// direction the probe came from the surface, scaled.
class SimProbe {
public:
    struct Tip {
        QString name;
        double indexA = 0;  // head angles the tip is used at
        double indexB = 0;
    };
    struct Touch {
        SurfacePoint surface;
        Vec3 position;  // after backing off
    };

    SimProbe();

    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }

    const std::vector<Tip>& tips() const { return m_tips; }
    // Adds a tip, or replaces the tip of that name (names in any letter case).
    void setTip(const Tip& tip);
    void clearTips() { m_tips.clear(); }
    // The tip of that name (any letter case), or nullptr.
    const Tip* tip(const QString& name) const;

    // The active tip's name; may name no tip of the list (a machine with a
    // tip the settings do not know).
    QString activeTip() const { return m_activeTip; }
    void setActiveTip(const QString& name) { m_activeTip = name; }
    // The head angles of the active tip; 0 for a tip not in the list.
    double headA() const;
    double headB() const;

    double backoff() const { return m_backoff; }
    void setBackoff(double millimetres) { m_backoff = millimetres; }
    // Whether the probe can scan continuously (answers "PB" with 1).
    bool isAnalog() const { return m_analog; }
    void setAnalog(bool analog) { m_analog = analog; }

    // Touches the surface: the probe ends backed off from the point.
    Touch touch(const SurfacePoint& surface);
    // Where the probe is now, in millimetres.
    Vec3 position() const { return m_position; }
    void moveTo(Vec3 position) { m_position = position; }

private:
    QString m_name = QStringLiteral("P1");
    std::vector<Tip> m_tips;
    QString m_activeTip = QStringLiteral("T1");
    double m_backoff = 2.0;
    bool m_analog = false;
    Vec3 m_position{0, 0, 250};  // parked well above the table
};

} // namespace kestrine::sim
