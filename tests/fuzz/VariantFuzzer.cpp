// Text to number and back, as the automation conversions do it:
//   - any text converts, or raises an automation error, never anything else;
//   - a number read from text, formatted and read again, formats the same;
//   - a Double variant converts to the text formatDouble gives.
// The input is the text in UTF-8; an input of exactly eight bytes is also
// taken as a double's bits, so formatting meets every kind of double.
#include "FuzzSupport.h"

#include "automation/AutomationError.h"
#include "automation/Variant.h"

#include <QByteArray>

#include <cmath>
#include <cstring>

using namespace kestrine::automation;
namespace fuzz = kestrine::fuzz;

namespace {

template <typename F>
void convert(F&& f)
{
    try {
        f();
    } catch (const AutomationError&) {
        // a refusal is an answer
    }
}

// The largest double whose 15-digit form still reads back: the largest
// double itself rounds up to 1.79769313486232E+308, which is out of range,
// as it is for automation clients.
constexpr double LargestReadable = 1.79769313486231E+308;

void checkFormatting(double value)
{
    if (!std::isfinite(value))
        return;
    const QString text = formatDouble(value);
    if (Variant(value).toString() != text)
        fuzz::fail("a Double converts to other text than formatDouble", text);
    if (std::fabs(value) > LargestReadable)
        return;
    double back = 0;
    if (!parseNumericText(text, &back))
        fuzz::fail("a formatted number does not read back", text);
    if (formatDouble(back) != text)
        fuzz::fail("a number formats differently once read back", text + QStringLiteral(" / ") + formatDouble(back));
    if (leadingNumber(text) != back)
        fuzz::fail("Val() reads a formatted number differently", text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::initProcess(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const Variant v(text);
    convert([&] { v.toInteger(); });
    convert([&] { v.toLong(); });
    convert([&] { v.toBool(); });
    convert([&] { checkFormatting(v.toDouble()); });
    if (v.toString() != text)
        fuzz::fail("a String variant converts to other text");

    double value = 0;
    if (parseNumericText(text, &value))
        checkFormatting(value);
    checkFormatting(leadingNumber(text));
    (void)roundHalfEven(value);

    if (size == sizeof(double)) {
        double bits = 0;
        std::memcpy(&bits, data, sizeof bits);
        checkFormatting(bits);
        convert([&] { Variant(bits).toLong(); });
        convert([&] { Variant(bits).toInteger(); });
    }
    return 0;
}
