// The option reader every kestrine command reads its command line with.
#include "server/OptionReader.h"

#include <gtest/gtest.h>

using namespace kestrine::server;

namespace {

// Drives OptionReader with two option tables and checks which options and plain arguments it
// collects from a word list, and how it reports mistakes. given() keeps every option occurrence in
// order, with its row and value. arguments() holds the non-option words, and a failed read sets
// error() and errorText(). In stop-at-verb mode, reading halts at the first argument and records
// its index in stoppedAt(). Each row gives a long name, a short letter or 0, a value label or
// nullptr for a flag, and a value kind.
const Option rows[] = {
    {"--trace", 0, "FILE", ValueKind::File, "trace"},
    {"--data", 0, "DATA", ValueKind::Text, "data"},
    {"--grace", 0, "MS", ValueKind::Number, "grace"},
    {"--quiet", 'q', nullptr, ValueKind::None, "quiet"},
    {"--verbose", 'v', nullptr, ValueKind::None, "verbose"},
};
// Repeats --quiet without a short form, to show that a name found in an earlier table is not
// overridden by a later one.
const Option more[] = {
    {"--registry", 0, "FILE", ValueKind::File, "store"},
    {"--quiet", 0, nullptr, ValueKind::None, "not this one: the first table wins"},
};

// "name=value" for each option given, in order.
QString givenText(const OptionReader& reader)
{
    // Flags print bare and value options print as name=value, so an empty value shows as "name=".
    QStringList parts;
    for (const OptionReader::Given& g : reader.given())
        parts << (g.option->takesValue() ? QStringLiteral("%1=%2").arg(QLatin1String(g.option->name), g.value)
                                         : QLatin1String(g.option->name));
    return parts.join(u' ');
}

TEST(OptionReaderTest, ReadsOptionsAndArguments)
{
    // Cases cover a value attached with = or given as the next word, and -- ending the options.
    // The word after a value-taking option is always its value, even when it looks like an option.
    // Every read must succeed with no error left set.
    static const struct {
        const char* name;
        QStringList words;
        const char* given;
        QStringList arguments;
    } cases[] = {
        {"nothing", {}, "", {}},
        {"value as the next word", {"--trace", "t.jsonl"}, "--trace=t.jsonl", {}},
        {"value after =", {"--trace=t.jsonl"}, "--trace=t.jsonl", {}},
        {"value with = in it", {"--data=a=b"}, "--data=a=b", {}},
        {"a value may start with a dash", {"--data", "-1", "--trace", "--quiet"}, "--data=-1 --trace=--quiet", {}},
        {"free text may be empty", {"--data", "", "--data="}, "--data= --data=", {}},
        {"short forms", {"-q", "-v"}, "--quiet --verbose", {}},
        {"arguments between options", {"a.json", "-q", "b"}, "--quiet", {"a.json", "b"}},
        {"a lone dash is an argument", {"-"}, "", {"-"}},
        {"-- ends the options", {"-q", "--", "--trace", "-v"}, "--quiet", {"--trace", "-v"}},
        {"options of the second table", {"--registry", "s.db"}, "--registry=s.db", {}},
        {"the first table wins", {"--quiet"}, "--quiet", {}},
        {"repeated options all kept", {"-q", "--verbose", "-q"}, "--quiet --verbose --quiet", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, so no case sees another's results.
        OptionReader reader({rows, more});
        ASSERT_TRUE(reader.read(c.words)) << reader.errorText().toStdString();
        EXPECT_EQ(givenText(reader), QLatin1String(c.given));
        EXPECT_EQ(reader.arguments(), c.arguments);
        EXPECT_EQ(reader.error(), OptionReader::Error::None);
        EXPECT_TRUE(reader.errorText().isEmpty());
    }
    OptionReader reader({rows, more});
    ASSERT_TRUE(reader.read({"--quiet", "--verbose"}));
    // Compares pointers: --quiet resolves to rows[3], not to its row in more.
    EXPECT_EQ(reader.given()[0].option, &rows[3]) << "the first table's row";
}

TEST(OptionReaderTest, MistakesAreNamed)
{
    // Short options cannot be run together, and a long name must match whole, not by prefix. The
    // missing-value message follows the kind: file name, number or value. An empty file name
    // counts as missing, while empty text was accepted above.
    static const struct {
        const char* name;
        QStringList words;
        OptionReader::Error error;
        const char* text;
    } cases[] = {
        {"unknown long option", {"--fast"}, OptionReader::Error::UnknownOption, "unknown option --fast"},
        {"unknown option with a value", {"--fast=yes"}, OptionReader::Error::UnknownOption, "unknown option --fast"},
        {"unknown short option", {"-x"}, OptionReader::Error::UnknownOption, "unknown option -x"},
        {"short options run together", {"-qv"}, OptionReader::Error::UnknownOption, "unknown option -qv"},
        {"a prefix is not the option", {"--tr", "x"}, OptionReader::Error::UnknownOption, "unknown option --tr"},
        {"value missing at the end", {"a.json", "--trace"}, OptionReader::Error::MissingValue,
         "--trace needs a file name"},
        {"empty file name", {"--trace="}, OptionReader::Error::MissingValue, "--trace needs a file name"},
        {"empty file name as the next word", {"--trace", ""}, OptionReader::Error::MissingValue,
         "--trace needs a file name"},
        {"number missing", {"--grace"}, OptionReader::Error::MissingValue, "--grace needs a number"},
        {"text missing", {"--data"}, OptionReader::Error::MissingValue, "--data needs a value"},
        {"value given to a flag", {"--quiet=yes"}, OptionReader::Error::UnexpectedValue, "--quiet takes no value"},
        {"empty value given to a flag", {"--verbose="}, OptionReader::Error::UnexpectedValue,
         "--verbose takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionReader reader({rows, more});
        EXPECT_FALSE(reader.read(c.words));
        EXPECT_EQ(reader.error(), c.error);
        EXPECT_EQ(reader.errorText(), QLatin1String(c.text));
    }
}

TEST(OptionReaderTest, StopsAtTheFirstArgumentForOptionsBeforeAVerb)
{
    // In stop-at-verb mode the first argument ends reading, and stoppedAt is its index, or the
    // word count when there is none. -- also stops reading, pointing just past itself. An option's
    // value is never taken for the verb.
    static const struct {
        const char* name;
        QStringList words;
        const char* given;
        qsizetype stoppedAt;
    } cases[] = {
        {"verb first", {"sim", "--quiet"}, "", 0},
        {"options, then the verb", {"--registry", "s.db", "-v", "sim", "-q"}, "--registry=s.db --verbose", 3},
        {"the value is not the verb", {"--registry", "sim", "reg"}, "--registry=sim", 2},
        {"-- before the verb", {"-q", "--", "--odd-verb"}, "--quiet", 2},
        {"no verb", {"-q"}, "--quiet", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionReader reader({rows, more});
        ASSERT_TRUE(reader.read(c.words, true));
        EXPECT_EQ(givenText(reader), QLatin1String(c.given));
        EXPECT_EQ(reader.stoppedAt(), c.stoppedAt);
        EXPECT_TRUE(reader.arguments().isEmpty());
    }
}

// When an option is given twice, value() returns the last value. For an absent option it returns a
// null QString. label() puts the short form before the long one and appends the value label, so a
// flag shows no label.
TEST(OptionReaderTest, LastValueWinsAndLabels)
{
    OptionReader reader({rows});
    ASSERT_TRUE(reader.read({"--trace", "a", "--trace=b"}));
    EXPECT_TRUE(reader.has("--trace"));
    EXPECT_FALSE(reader.has("--quiet"));
    EXPECT_EQ(reader.value("--trace"), QStringLiteral("b"));
    EXPECT_EQ(reader.value("--quiet"), QString());
    EXPECT_EQ(OptionReader::label(rows[0]), QStringLiteral("--trace FILE"));
    EXPECT_EQ(OptionReader::label(rows[3]), QStringLiteral("-q, --quiet"));
}

} // namespace
