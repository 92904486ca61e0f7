/*
 * Checks the Variant value type: which kind each constructor and factory yields, how values
 * convert to integer, long, double, string and boolean or else raise an automation error number,
 * that arrays copy deeply and keep their bounds, and how leadingNumber reads a number from the
 * start of text. Errors are seen through errorNumberOf, which runs a lambda and is compared with 0
 * wherever the conversion must succeed.
 */
#include "support/ErrorNumber.h"
#include "automation/AutomationError.h"
#include "automation/SafeArray.h"
#include "automation/Variant.h"

#include <gtest/gtest.h>

using namespace kestrine::automation;
using kestrine::test::errorNumberOf;

TEST(VariantTest, KindsAndTruthValues)
{
    EXPECT_EQ(Variant().type(), VarType::Empty);
    EXPECT_EQ(Variant::null().type(), VarType::Null);
    EXPECT_EQ(Variant::missing().type(), VarType::Missing);
    // True is held as -1 and false as 0, and fromTruth(1) also gives -1.
    EXPECT_EQ(Variant(true).rawBool(), -1);
    EXPECT_EQ(Variant(false).rawBool(), 0);
    // The argument's C++ type picks the kind: a 16-bit value makes an Integer, while a plain int
    // makes a Long.
    EXPECT_EQ(Variant(std::int16_t(1)).type(), VarType::Integer);
    EXPECT_EQ(Variant(7).type(), VarType::Long);
    EXPECT_EQ(Variant(2.5).type(), VarType::Double);
    EXPECT_EQ(Variant("QQ $CR").type(), VarType::String);
    EXPECT_EQ(Variant::fromTruth(1).rawBool(), -1);
}

TEST(VariantTest, ConversionsToInteger)
{
    // Each row gives the expected value and error; the value is checked only when the error is 0.
    // The rounding rows show halves going to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5
    // gives -2.
    static const struct {
        const char* name;
        Variant value;
        int expected;  // value when error == 0
        int error;
    } cases[] = {
        {"empty is zero", Variant(), 0, 0},
        {"true is -1", Variant(true), -1, 0},
        {"half rounds to even down", Variant(2.5), 2, 0},
        {"half rounds to even up", Variant(3.5), 4, 0},
        {"negative half", Variant(-2.5), -2, 0},
        {"just below half", Variant(2.4999), 2, 0},
        {"text with point", Variant("1.5"), 2, 0},
        {"text with blanks", Variant("  42 "), 42, 0},
        {"hex text", Variant("&H10"), 16, 0},
        {"largest", Variant(32767.0), 32767, 0},
        {"overflow", Variant(32767.5), 0, 6},
        {"underflow", Variant(-32769.0), 0, 6},
        {"long out of range", Variant(40000), 0, 6},
        {"null", Variant::null(), 0, 94},
        {"non-numeric text", Variant("abc"), 0, 13},
        {"comma is no decimal point", Variant("1,5"), 0, 13},
        {"empty text", Variant(""), 0, 13},
        {"missing", Variant::missing(), 0, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int16_t got = 0;
        // got is assigned only if toInteger returns; when it raises, got stays 0 and is not
        // checked.
        EXPECT_EQ(errorNumberOf([&] { got = c.value.toInteger(); }), c.error);
        if (c.error == 0) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(VariantTest, ConversionsToLongDoubleStringBool)
{
    // 2147483647.4 rounds down to the largest 32-bit value, while 2147483648.0 is one past it and
    // raises 6.
    EXPECT_EQ(Variant(2147483647.4).toLong(), 2147483647);
    EXPECT_EQ(errorNumberOf([] { Variant(2147483648.0).toLong(); }), 6);
    EXPECT_EQ(Variant("-1.5e1").toDouble(), -15.0);
    EXPECT_EQ(errorNumberOf([] { Variant::null().toDouble(); }), 94);
    EXPECT_EQ(Variant(true).toString(), "True");
    EXPECT_EQ(Variant(2.5).toString(), "2.5");
    EXPECT_EQ(Variant(0.1).toString(), "0.1");
    // Very large and very small doubles print in exponent form with a sign and at least two
    // exponent digits, while 2.5 and 0.1 print plainly.
    EXPECT_EQ(Variant(1e20).toString(), "1E+20");
    EXPECT_EQ(Variant(1.5e-7).toString(), "1.5E-07");
    EXPECT_EQ(Variant(std::int16_t(-3)).toString(), "-3");
    // Empty converts to empty text, but Null raises 94 instead.
    EXPECT_EQ(Variant().toString(), "");
    EXPECT_EQ(errorNumberOf([] { Variant::null().toString(); }), 94);
    // Text "true" and any nonzero number such as 0.5 count as true, while text "yes" raises 13.
    EXPECT_TRUE(Variant("true").toBool());
    EXPECT_FALSE(Variant("0").toBool());
    EXPECT_TRUE(Variant(0.5).toBool());
    EXPECT_EQ(errorNumberOf([] { Variant("yes").toBool(); }), 13);
}

TEST(VariantTest, ArraysAreValuesWithBounds)
{
    Variant a = SafeArray::of({Variant(std::int16_t(6)), Variant(std::int16_t(7)), Variant(std::int16_t(16))});
    // b is a copy of a, and only b is changed; a still holding 6 shows that the copies do not
    // share elements.
    Variant b = a;
    b.array().at(0) = Variant("changed");
    EXPECT_EQ(a.array().at(0).rawInteger(), 6) << "copy must be deep";
    // The three elements have bounds 0 to 2, so index 3 is outside them and raises 9.
    EXPECT_EQ(a.array().lowerBound(), 0);
    EXPECT_EQ(a.array().upperBound(), 2);
    EXPECT_EQ(errorNumberOf([&] { a.array().at(3); }), 9);

    // Rows 0 to 2 with the single column 0; resizeLast(2) raises the upper bound of the last
    // dimension to 2, keeps the filled elements and leaves the new ones Empty.
    SafeArray grid = SafeArray::twoDim(0, 2, 0, 0);
    grid.at(0, 0) = Variant("name");
    grid.at(1, 0) = Variant("data");
    grid.resizeLast(2);
    EXPECT_EQ(grid.at(0, 0).rawString(), "name") << "resizing the last dimension keeps elements";
    EXPECT_EQ(grid.at(1, 0).rawString(), "data");
    EXPECT_TRUE(grid.at(2, 2).isEmpty());
    EXPECT_EQ(grid.upperBound(1), 2);
}

TEST(VariantTest, LeadingNumberReadsLikeVal)
{
    static const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"2.5", 2.5},
        {"  45 ", 45},
        {"1 2.5", 12.5},
        {"45.0001mm", 45.0001},
        {"-3.25e1x", -32.5},
        {"1e", 1},
        {"&H1F", 31},
        {"abc", 0},
        {"", 0},
        {".5", 0.5},
        {"1,5", 1},
    };
    // Reading stops at the first character that cannot continue the number: "1 2.5" gives 12.5
    // because inner blanks are skipped, "1e" keeps 1, "1,5" stops at the comma, and text without
    // digits gives 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(leadingNumber(QString::fromUtf8(c.text)), c.expected);
    }
}
