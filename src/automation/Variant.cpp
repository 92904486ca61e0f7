#include "automation/Variant.h"

#include "automation/AutomationError.h"
#include "automation/Dispatch.h"
#include "automation/SafeArray.h"

#include <QStringList>

#include <cfenv>
#include <cmath>
#include <limits>

namespace kestrine::automation {

namespace {

// NaN and any rounded value outside Int (infinities included) raise overflow. Example for
// std::int16_t: 2.5 gives 2, 3.5 gives 4, and 32767.5 rounds to 32768, which raises.
template <typename Int>
Int toIntegral(double value)
{
    if (std::isnan(value))
        throw AutomationError::overflow();
    const double rounded = roundHalfEven(value);
    if (rounded < double(std::numeric_limits<Int>::min()) || rounded > double(std::numeric_limits<Int>::max()))
        throw AutomationError::overflow();
    return static_cast<Int>(rounded);
}

// Only ASCII digits count, so other Unicode digits are rejected; any base but 8 or 16 is read as
// decimal.
bool isAsciiDigit(QChar c, int base)
{
    const char16_t u = c.unicode();
    if (base == 8)
        return u >= '0' && u <= '7';
    if (base == 16)
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    return u >= '0' && u <= '9';
}

} // namespace

double roundHalfEven(double value)
{
    // nearbyint rounds in the current mode; make sure it is to-nearest-even.
    const int mode = std::fegetround();
    if (mode == FE_TONEAREST)
        return std::nearbyint(value);
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(value);
    std::fesetround(mode);
    return r;
}

bool parseNumericText(const QString& text, double* value)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    // The size test demands at least one digit after the prefix; the loop rejects signs, blanks
    // and digits outside the base before toULongLong sees the text.
    if (t.size() > 2 && t[0] == u'&' && (t[1] == u'H' || t[1] == u'h' || t[1] == u'O' || t[1] == u'o')) {
        const int base = (t[1] == u'H' || t[1] == u'h') ? 16 : 8;
        for (int i = 2; i < t.size(); ++i)
            if (!isAsciiDigit(t[i], base))
                return false;
        bool ok = false;
        // ok is false when the digits overflow 64 bits. Up to 32 bits the value reads as signed:
        // "&HFFFFFFFF" gives -1, "&H7FFFFFFF" 2147483647; wider values keep their unsigned size.
        const qulonglong raw = t.mid(2).toULongLong(&ok, base);
        if (!ok)
            return false;
        // Hexadecimal literals are 32-bit two's complement values.
        *value = raw <= 0xFFFFFFFFull ? double(std::int32_t(std::uint32_t(raw))) : double(raw);
        return true;
    }
    // sign? digits [. digits] [(e|E) sign? digits], at least one digit in the mantissa
    int i = 0;
    if (t[i] == u'+' || t[i] == u'-')
        ++i;
    int mantissaDigits = 0;
    while (i < t.size() && isAsciiDigit(t[i], 10)) { ++i; ++mantissaDigits; }
    if (i < t.size() && t[i] == u'.') {
        ++i;
        while (i < t.size() && isAsciiDigit(t[i], 10)) { ++i; ++mantissaDigits; }
    }
    // Digits may stand on either side of the point, so ".5" and "5." pass while "." or "+" alone
    // fail.
    if (mantissaDigits == 0)
        return false;
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
        ++i;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
            ++i;
        int expDigits = 0;
        while (i < t.size() && isAsciiDigit(t[i], 10)) { ++i; ++expDigits; }
        if (expDigits == 0)
            return false;
    }
    // Any character left over fails the whole parse: "12abc" is not numeric here, although
    // leadingNumber reads it as 12.
    if (i != t.size())
        return false;
    bool ok = false;
    *value = t.toDouble(&ok);  // QString::toDouble is locale-independent ("C")
    return ok;
}

double leadingNumber(const QString& text)
{
    // Strip the blanks first: Val("1 2.5") is 12.5.
    QString t;
    t.reserve(text.size());
    for (QChar c : text) {
        if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r')
            t.append(c);
    }
    int i = 0;
    // Two characters suffice here; "&H" without digits returns 0 below. Digits stop at the first
    // one outside the base: "&H1FZ" gives 31, read as 32-bit signed like parseNumericText.
    if (t.size() >= 2 && t[0] == u'&' && (t[1] == u'H' || t[1] == u'h' || t[1] == u'O' || t[1] == u'o')) {
        const int base = (t[1] == u'H' || t[1] == u'h') ? 16 : 8;
        i = 2;
        int start = i;
        while (i < t.size() && isAsciiDigit(t[i], base))
            ++i;
        if (i == start)
            return 0;
        const qulonglong raw = t.mid(start, i - start).toULongLong(nullptr, base);
        return raw <= 0xFFFFFFFFull ? double(std::int32_t(std::uint32_t(raw))) : double(raw);
    }
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
        ++i;
    int digits = 0;
    while (i < t.size() && isAsciiDigit(t[i], 10)) { ++i; ++digits; }
    if (i < t.size() && t[i] == u'.') {
        ++i;
        while (i < t.size() && isAsciiDigit(t[i], 10)) { ++i; ++digits; }
    }
    if (digits == 0)
        return 0;
    int end = i;
    // "d" or "D" also marks an exponent, taken only when digits follow: "1e5x" reads 100000, "1e"
    // reads 1.
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E' || t[i] == u'd' || t[i] == u'D')) {
        int j = i + 1;
        if (j < t.size() && (t[j] == u'+' || t[j] == u'-'))
            ++j;
        int expDigits = 0;
        while (j < t.size() && isAsciiDigit(t[j], 10)) { ++j; ++expDigits; }
        if (expDigits > 0)
            end = j;
    }
    // number holds only sign, digits, point and the exponent marker, so the replacement touches
    // just the marker: "1D3" becomes "1E3", 1000.
    QString number = t.left(end);
    for (QChar& c : number) {
        if (c == u'd' || c == u'D')
            c = u'E';
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    // If Qt reports the conversion failed, the result is 0.
    return ok ? value : 0;
}

QString formatDouble(double value)
{
    if (value == 0)
        return QStringLiteral("0");
    char buffer[64];
    // 15 significant digits hide binary noise: 0.1 + 0.2 prints "0.3"; "%G" switches to exponent
    // form for large or small magnitudes, such as "1E+20" or "1.5E-07".
    std::snprintf(buffer, sizeof buffer, "%.15G", value);
    QString s = QString::fromLatin1(buffer);
    // Drop trailing zeros of the mantissa ("%G" keeps none for fixed form, but
    // exponent form can read 1.5E-07 -> keep; make sure no "1.50000E+20").
    const int e = s.indexOf(u'E');
    if (e > 0) {
        QString mantissa = s.left(e);
        QString exponent = s.mid(e + 1);
        if (mantissa.contains(u'.')) {
            while (mantissa.endsWith(u'0'))
                mantissa.chop(1);
            if (mantissa.endsWith(u'.'))
                mantissa.chop(1);
        }
        // Exponent with sign and at least two digits: E+20, E-07.
        const QChar sign = exponent[0];
        QString digits = exponent.mid(1);
        // Leading zeros go only down to two digits: "E+007" becomes "E+07" while "E+100" stays.
        while (digits.size() > 2 && digits.startsWith(u'0'))
            digits.remove(0, 1);
        s = mantissa + u'E' + sign + digits;
    }
    return s;
}

Variant::Variant(const SafeArray& array) : m_value(ArrayBox(new SafeArray(array))) {}
Variant::Variant(SafeArray&& array) : m_value(ArrayBox(new SafeArray(std::move(array)))) {}
// The deleter's body lives here, where SafeArray is a complete type, so the header can hold the
// box with SafeArray only declared.
void Variant::ArrayDeleter::operator()(SafeArray* array) const
{
    delete array;
}

Variant::~Variant() = default;
Variant::Variant(Variant&&) noexcept = default;
Variant& Variant::operator=(Variant&&) noexcept = default;

// m_value starts as Empty and the assignment fills it, so copy construction shares operator='s
// path.
Variant::Variant(const Variant& other)
{
    *this = other;
}

Variant& Variant::operator=(const Variant& other)
{
    if (this == &other)
        return *this;
    // A unique_ptr cannot be copied, so an array is cloned into a new box and the copies stay
    // independent; other kinds copy their alternative, which for ObjectRef adds a reference.
    if (other.type() == VarType::Array)
        m_value = ArrayBox(new SafeArray(*std::get<ArrayBox>(other.m_value)));
    else
        std::visit([this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Skipping the box lets the lambda compile for every alternative; arrays never reach
            // it.
            if constexpr (!std::is_same_v<T, ArrayBox>)
                m_value = v;
        }, other.m_value);
    return *this;
}

bool Variant::isNumeric() const
{
    switch (type()) {
    case VarType::Boolean:
    case VarType::Integer:
    case VarType::Long:
    case VarType::Double:
        return true;
    default:
        return false;
    }
}

double Variant::toDouble() const
{
    switch (type()) {
    case VarType::Empty:
        return 0;
    case VarType::Null:
        throw AutomationError::invalidUseOfNull();
    case VarType::Boolean:
        // True converts to -1, not 1.
        return rawBool();
    case VarType::Integer:
        return rawInteger();
    case VarType::Long:
        return rawLong();
    case VarType::Double:
        return rawDouble();
    // Example: " 1.5 " gives 1.5, "&HFF" 255, and "1,5" raises 13. Missing, Object and Array fall
    // to the default and raise 13.
    case VarType::String: {
        double d = 0;
        if (!parseNumericText(rawString(), &d))
            throw AutomationError::typeMismatch();
        return d;
    }
    default:
        throw AutomationError::typeMismatch();
    }
}

std::int16_t Variant::toInteger() const
{
    switch (type()) {
    case VarType::Integer:
        return rawInteger();
    case VarType::Boolean:
        return rawBool();
    default:
        return toIntegral<std::int16_t>(toDouble());
    }
}

std::int32_t Variant::toLong() const
{
    switch (type()) {
    case VarType::Long:
        return rawLong();
    case VarType::Integer:
        return rawInteger();
    case VarType::Boolean:
        return rawBool();
    default:
        // Example: Double 2147483647.5 rounds to the even 2147483648 and raises overflow.
        return toIntegral<std::int32_t>(toDouble());
    }
}

QString Variant::toString() const
{
    switch (type()) {
    case VarType::Empty:
        return QString();
    case VarType::Null:
        throw AutomationError::invalidUseOfNull();
    case VarType::Boolean:
        return rawBool() ? QStringLiteral("True") : QStringLiteral("False");
    case VarType::Integer:
        return QString::number(rawInteger());
    case VarType::Long:
        return QString::number(rawLong());
    case VarType::Double:
        return formatDouble(rawDouble());
    case VarType::String:
        return rawString();
    default:
        throw AutomationError::typeMismatch();
    }
}

bool Variant::toBool() const
{
    switch (type()) {
    case VarType::Empty:
        return false;
    case VarType::Null:
        throw AutomationError::invalidUseOfNull();
    case VarType::Boolean:
        return rawBool() != 0;
    case VarType::Integer:
        return rawInteger() != 0;
    case VarType::Long:
        return rawLong() != 0;
    case VarType::Double:
        return rawDouble() != 0;
    // Text is trimmed, and "True" or "False" in any case is tried before numbers: " false " is
    // false, "0.0" false, "2" true, "yes" raises 13.
    case VarType::String: {
        const QString t = rawString().trimmed();
        if (t.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
            return true;
        if (t.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
            return false;
        double d = 0;
        if (!parseNumericText(t, &d))
            throw AutomationError::typeMismatch();
        return d != 0;
    }
    default:
        throw AutomationError::typeMismatch();
    }
}

// An Object copies its reference, adding one; Empty gives an empty ref; Null and Missing raise
// objectRequired like every other kind.
ObjectRef Variant::toObject() const
{
    switch (type()) {
    case VarType::Object:
        return rawObject();
    case VarType::Empty:
        return ObjectRef();
    default:
        throw AutomationError::objectRequired();
    }
}

const SafeArray& Variant::array() const
{
    if (type() != VarType::Array)
        throw AutomationError::typeMismatch();
    return *std::get<ArrayBox>(m_value);
}

SafeArray& Variant::array()
{
    if (type() != VarType::Array)
        throw AutomationError::typeMismatch();
    return *std::get<ArrayBox>(m_value);
}

bool operator==(const Variant& a, const Variant& b)
{
    // Kinds must match exactly, so Integer 1 and Long 1 differ; Double uses IEEE comparison, so
    // NaN never equals itself.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case VarType::Empty:
    case VarType::Null:
    case VarType::Missing:
        return true;
    case VarType::Boolean:
        return a.rawBool() == b.rawBool();
    case VarType::Integer:
        return a.rawInteger() == b.rawInteger();
    case VarType::Long:
        return a.rawLong() == b.rawLong();
    case VarType::Double:
        return a.rawDouble() == b.rawDouble();
    case VarType::String:
        return a.rawString() == b.rawString();
    // Objects compare by pointer identity; arrays compare bounds, then elements through this
    // operator.
    case VarType::Object:
        return a.rawObject() == b.rawObject();
    case VarType::Array:
        return a.array() == b.array();
    }
    return false;
}

const char* Variant::typeName(VarType type)
{
    switch (type) {
    case VarType::Empty: return "empty";
    case VarType::Null: return "null";
    case VarType::Missing: return "missing";
    case VarType::Boolean: return "bool";
    case VarType::Integer: return "i2";
    case VarType::Long: return "i4";
    case VarType::Double: return "r8";
    case VarType::String: return "str";
    case VarType::Object: return "obj";
    case VarType::Array: return "array";
    }
    return "?";
}

QString Variant::debugText() const
{
    switch (type()) {
    case VarType::Empty:
    case VarType::Null:
    case VarType::Missing:
        return QString::fromLatin1(typeName(type()));
    case VarType::Boolean:
        return rawBool() ? QStringLiteral("bool:true") : QStringLiteral("bool:false");
    case VarType::Integer:
    case VarType::Long:
    case VarType::Double:
        return QStringLiteral("%1:%2").arg(QLatin1String(typeName(type())), toString());
    case VarType::String:
        return QStringLiteral("str:\"%1\"").arg(rawString());
    case VarType::Object:
        // An Object holding an empty ref prints "obj:Nothing" instead of calling typeName() on
        // null.
        return QStringLiteral("obj:%1").arg(rawObject() ? rawObject()->typeName() : QStringLiteral("Nothing"));
    case VarType::Array: {
        QStringList parts;
        // Elements are listed flat in storage order, first index fastest, without bounds: a
        // two-by-two array shows four items in one list.
        for (const Variant& v : array().items())
            parts << v.debugText();
        return QStringLiteral("[%1]").arg(parts.join(QStringLiteral(", ")));
    }
    }
    return {};
}

} // namespace kestrine::automation
