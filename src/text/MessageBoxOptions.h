#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <span>

namespace kestrine {

// The options word of a message box, in the numbering of the Win32
// MessageBox function, and what it means for the buttons, the default button
// and the icon. Bits outside the three fields are ignored.
//
//   bits 0-3  (0x000F) button set: 0 OK; 1 OK, Cancel; 2 Abort, Retry,
//                      Ignore; 3 Yes, No, Cancel; 4 Yes, No; 5 Retry, Cancel.
//                      Sets 6 to 15 are not defined and show OK alone, so the
//                      box can always be closed.
//   bits 4-7  (0x00F0) icon: 0x10 Critical, 0x20 Question, 0x30 Exclamation,
//                      0x40 Information, anything else none.
//   bits 8-9  (0x0300) default button: 0x100 the second, 0x200 the third,
//                      when the set has that many; otherwise the first.
class MessageBoxOptions {
public:
    struct Button {
        QStringView caption;  // fixed English captions; not operator texts
        std::int16_t code;
    };

    // Result codes.
    enum Code : std::int16_t { NoButton = 0, OK = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

    // Parts of the options word, combined with |.
    enum Option : std::int16_t {
        OkOnly = 0x00, OkCancel = 0x01, AbortRetryIgnore = 0x02, YesNoCancel = 0x03, YesNo = 0x04, RetryCancel = 0x05,
        Critical = 0x10, Question = 0x20, Exclamation = 0x30, Information = 0x40,
        DefaultButton2 = 0x100, DefaultButton3 = 0x200,
    };

    explicit MessageBoxOptions(std::int16_t options) : m_options(options) {}

    std::span<const Button> buttons() const
    {
        static constexpr Button Sets[][3] = {
            {{u"OK", OK}},
            {{u"OK", OK}, {u"Cancel", Cancel}},
            {{u"Abort", Abort}, {u"Retry", Retry}, {u"Ignore", Ignore}},
            {{u"Yes", Yes}, {u"No", No}, {u"Cancel", Cancel}},
            {{u"Yes", Yes}, {u"No", No}},
            {{u"Retry", Retry}, {u"Cancel", Cancel}},
        };
        static constexpr int Counts[] = {1, 2, 3, 3, 2, 2};
        const int set = buttonSet() <= 5 ? buttonSet() : 0;
        return {Sets[set], std::size_t(Counts[set])};
    }

    int buttonSet() const { return m_options & 0x0F; }

    // 1-based index of the default button.
    int defaultButton() const
    {
        const int field = m_options & 0x300;
        const int count = int(buttons().size());
        if (field == 0x100 && count > 1)
            return 2;
        if (field == 0x200 && count > 2)
            return 3;
        return 1;
    }

    // "Critical", "Question", "Exclamation", "Information", or empty text.
    QString iconKey() const
    {
        switch (m_options & 0xF0) {
        case 0x10: return QStringLiteral("Critical");
        case 0x20: return QStringLiteral("Question");
        case 0x30: return QStringLiteral("Exclamation");
        case 0x40: return QStringLiteral("Information");
        default: return {};
        }
    }

    bool hasButton(int code) const
    {
        for (const Button& b : buttons()) {
            if (b.code == code)
                return true;
        }
        return false;
    }

    bool hasCancel() const { return hasButton(Cancel); }

    // What Esc answers, and what a box answers that nobody can see: Cancel
    // where the box has it, otherwise the answer of a box closed without a
    // button (0). Never a button that confirms anything.
    std::int16_t escapeAnswer() const { return hasCancel() ? Cancel : NoButton; }

    // Whether `code` is an answer this box can give.
    bool isPossibleAnswer(int code) const { return hasButton(code) || code == escapeAnswer(); }

    // The result code of a caption ("OK", "cancel", ...), 0 when none.
    static std::int16_t codeOfCaption(QStringView caption)
    {
        static constexpr Button All[] = {{u"OK", OK},       {u"Cancel", Cancel}, {u"Abort", Abort}, {u"Retry", Retry},
                                         {u"Ignore", Ignore}, {u"Yes", Yes},       {u"No", No}};
        for (const Button& b : All) {
            if (b.caption.compare(caption, Qt::CaseInsensitive) == 0)
                return b.code;
        }
        return NoButton;
    }

private:
    std::int16_t m_options;
};

} // namespace kestrine
