#pragma once

#include "automation/Export.h"
#include "automation/ObjectRef.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <variant>

namespace kestrine::automation {

class SafeArray;

// The kinds of value an automation variant can hold, as far as the agent and
// its peers use them.
enum class VarType {
    Empty,    // never assigned
    Null,     // no valid data
    Missing,  // an optional argument the caller left out
    Boolean,  // truth value: True = -1, False = 0
    Integer,  // 16-bit signed
    Long,     // 32-bit signed
    Double,   // 64-bit float
    String,   // length-counted 16-bit Unicode text
    Object,   // counted reference to an automation object
    Array,    // array of variants, one or two dimensions, explicit bounds
};

// Truth values as automation passes them.
inline constexpr std::int16_t VARIANT_TRUE = -1;
inline constexpr std::int16_t VARIANT_FALSE = 0;

// A value of one of the kinds above. Copying a Variant copies an array
// deeply (arrays are values) and adds a reference to an object.
//
// The to...() conversions follow the automation rules: Empty converts to 0
// or empty text; Null raises 94 (Invalid use of Null); numbers round to the
// nearest integer with halves to even and raise 6 (Overflow) when out of
// range; numeric text converts with "." as the decimal point; anything else
// raises 13 (Type mismatch).
class KESTRINE_EXPORT Variant {
public:
    Variant() = default;
    Variant(bool value) : m_value(BoolValue{value ? VARIANT_TRUE : VARIANT_FALSE}) {}
    Variant(std::int16_t value) : m_value(value) {}
    Variant(std::int32_t value) : m_value(value) {}
    Variant(double value) : m_value(value) {}
    Variant(const QString& value) : m_value(value) {}
    Variant(QString&& value) : m_value(std::move(value)) {}
    Variant(const char* utf8) : m_value(QString::fromUtf8(utf8)) {}
    Variant(ObjectRef object) : m_value(std::move(object)) {}
    Variant(Dispatch* object) : m_value(ObjectRef(object)) {}
    Variant(const SafeArray& array);
    Variant(SafeArray&& array);

    Variant(const Variant& other);
    Variant(Variant&&) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&&) noexcept;
    ~Variant();

    static Variant null() { Variant v; v.m_value = NullTag{}; return v; }
    static Variant missing() { Variant v; v.m_value = MissingTag{}; return v; }
    // A Boolean from a 16-bit truth value; any non-zero value is True.
    static Variant fromTruth(std::int16_t truth) { return Variant(truth != 0); }

    VarType type() const { return static_cast<VarType>(m_value.index()); }
    bool isEmpty() const { return type() == VarType::Empty; }
    bool isNull() const { return type() == VarType::Null; }
    bool isMissing() const { return type() == VarType::Missing; }
    bool isArray() const { return type() == VarType::Array; }
    bool isObject() const { return type() == VarType::Object; }
    bool isString() const { return type() == VarType::String; }
    bool isNumeric() const;  // Boolean, Integer, Long or Double

    // Conversions (may raise AutomationError, see above).
    std::int16_t toInteger() const;
    std::int32_t toLong() const;
    double toDouble() const;
    QString toString() const;
    bool toBool() const;
    std::int16_t toTruth() const { return toBool() ? VARIANT_TRUE : VARIANT_FALSE; }
    ObjectRef toObject() const;          // 424 unless an object (Empty gives an empty ref)
    const SafeArray& array() const;      // 13 unless an array
    SafeArray& array();

    // Raw access without conversion, for callers that already checked type().
    std::int16_t rawBool() const { return std::get<BoolValue>(m_value).value; }
    std::int16_t rawInteger() const { return std::get<std::int16_t>(m_value); }
    std::int32_t rawLong() const { return std::get<std::int32_t>(m_value); }
    double rawDouble() const { return std::get<double>(m_value); }
    const QString& rawString() const { return std::get<QString>(m_value); }
    const ObjectRef& rawObject() const { return std::get<ObjectRef>(m_value); }

    // Strict equality of kind and value (not the automation "=" operator).
    friend bool operator==(const Variant& a, const Variant& b);

    // A short readable form for test messages: i2:5, str:"x", null, ...
    QString debugText() const;

    // Name of a kind as the trace and error texts spell it.
    static const char* typeName(VarType type);

private:
    struct EmptyTag {};
    struct NullTag {};
    struct MissingTag {};
    struct BoolValue { std::int16_t value; };
    struct ArrayDeleter { void operator()(SafeArray* array) const; };
    using ArrayBox = std::unique_ptr<SafeArray, ArrayDeleter>;

    std::variant<EmptyTag, NullTag, MissingTag, BoolValue, std::int16_t, std::int32_t, double,
                 QString, ObjectRef, ArrayBox>
        m_value;
};

// Parses numeric text as the automation conversions do: blanks around the
// number, an optional sign, digits with "." as the decimal point, an optional
// exponent, or &H / &O prefixed hexadecimal / octal. Returns false when the
// text is not numeric.
KESTRINE_EXPORT bool parseNumericText(const QString& text, double* value);

// The leading number of a text, as Val() reads it: blanks (space, tab, line
// feed, carriage return) are ignored wherever they stand, "." is always the
// decimal point, an exponent may follow, &H / &O prefix hexadecimal / octal,
// and the parse stops at the first character that cannot continue the
// number. A text without a leading number gives 0.
KESTRINE_EXPORT double leadingNumber(const QString& text);

// Rounds to the nearest integer, halves to even (banker's rounding).
KESTRINE_EXPORT double roundHalfEven(double value);

// Formats a double the way automation converts it to text: at most 15
// significant digits, no trailing zeros, "E+nn" exponent form for very large
// or small values.
KESTRINE_EXPORT QString formatDouble(double value);

} // namespace kestrine::automation
