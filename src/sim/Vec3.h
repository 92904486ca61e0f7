#pragma once

#include <cmath>

namespace kestrine::sim {

// A point or direction in machine coordinates (millimetres unless a caller
// says otherwise).
struct Vec3 {
    double x = 0, y = 0, z = 0;

    friend Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
    friend Vec3 operator*(double k, Vec3 a) { return a * k; }
    friend bool operator==(const Vec3&, const Vec3&) = default;

    double dot(Vec3 b) const { return x * b.x + y * b.y + z * b.z; }
    double length() const { return std::sqrt(dot(*this)); }
    // The unit vector of the same direction; the zero vector stays zero.
    Vec3 normalized() const
    {
        const double n = length();
        return n > 0 ? Vec3{x / n, y / n, z / n} : Vec3{};
    }
};

} // namespace kestrine::sim
