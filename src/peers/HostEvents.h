#pragma once

#include <cstdint>

// The host events, by number: what a host raises through the monitor's
// ProcessEvent (tip, datum, point cloud) and what the agent posts to the
// host through MonitorEventPost (error notice). Element 0 of an event's data
// array is its sub-code. Named once here; the monitor, the agent, the
// simulated host and the scenarios use these names.
namespace kestrine::peers::HostEvent {

inline constexpr std::int16_t Tip = 6;
inline constexpr std::int16_t Datum = 7;
inline constexpr std::int16_t ErrorNotice = 9;
inline constexpr std::int16_t PointCloud = 16;

// The events the agent's monitor asks the host for (MonitorAttach).
inline constexpr std::int16_t Watched[] = {Tip, Datum, PointCloud};

namespace TipSubCode {
inline constexpr std::int16_t ProbeLoaded = 0;     // element 1: the probe's name
inline constexpr std::int16_t TipCalibrated = 1;   // element 1: the tip's name
inline constexpr std::int16_t Reserved = 2;        // acted on by nobody
inline constexpr std::int16_t CalibrationCleared = 3;
inline constexpr std::int16_t TipSelected = 4;     // element 1: the tip's name
} // namespace TipSubCode

namespace DatumSubCode {
inline constexpr std::int16_t DatumSet = 0;  // element 1: its number (1 to 16), element 2: its text
inline constexpr std::int16_t FirstNumber = 1;
inline constexpr std::int16_t LastNumber = 16;
} // namespace DatumSubCode

namespace PointCloudSubCode {
inline constexpr std::int16_t Start = 0;
inline constexpr std::int16_t End = 1;
inline constexpr std::int16_t Point = 2;  // elements 1 to 7: the point's seven values
inline constexpr std::int16_t Reset = 3;
inline constexpr std::int16_t Abort = 4;
} // namespace PointCloudSubCode

} // namespace kestrine::peers::HostEvent
