/*
 * Drives frmMessageBox through real modal showings and checks its twip-based layout, button sets,
 * icons, keys and return codes. Each test goes through showAndAnswer. It builds a BoxDriver whose
 * callback runs while Initialize holds the box open. The callback runs expectConsistentLayout on
 * the shown box, may copy its Layout out, then answers with a key or click that must close the
 * box. Layout figures are in twips and are matched to widget pixel geometry through px at 15 twips
 * per pixel. The option word packs the button set in its low four bits, the icon in the next four
 * and the default button in bits 8 and 9.
 */
#include "text/frmMessageBox.h"

#include "BoxDriver.h"
#include "TextTestSupport.h"
#include "text/MessageBoxOptions.h"

#include <QFontMetrics>
#include <QLabel>
#include <QScreen>

#include <cmath>

using kestrine::MessageBoxOptions;
using kestrine::frmMessageBox;
using kestrine::test::BoxDriver;

namespace {

constexpr int Tpp = 15;  // twips per pixel on the test screen (96 dots per inch)

int px(int twips)
{
    return qRound(twips / double(Tpp));
}

// Converts the primary screen's pixel width to twips, e.g. 1920 pixels give 28800; the long-text
// test expects the form capped 3000 below this.
int screenWidthTwips()
{
    return QGuiApplication::primaryScreen()->geometry().width() * Tpp;
}

// Checks the rules every laid-out box obeys, and that the widgets stand where
// the twip figures put them.
void expectConsistentLayout(const frmMessageBox& box)
{
    const frmMessageBox::Layout& l = box.layout();
    // Every pixel comparison below assumes 15 twips per pixel, so a different scale stops the
    // check here rather than producing a cascade of mismatches.
    ASSERT_EQ(l.twipsPerPixelX, Tpp);
    const int n = box.buttonCount();
    // With an icon the text column starts 690 twips further right, which is why the label left is
    // 840 instead of 150.
    const int iconRight = box.isIconShown() ? 690 : 0;
    // Width is the icon column plus the text, 300 twips of margins and any frame growth: no icon,
    // a 3400-twip text and no growth give the 3700 of the one-button case.
    EXPECT_EQ(l.form.width(), iconRight + l.textWidth + 300 + l.frameGrowth.width());
    EXPECT_EQ(l.form.height(), l.labelBottom + l.band + l.buttonShift + l.frameGrowth.height());
    EXPECT_EQ(l.label, QRect(box.isIconShown() ? 840 : 150, 120, l.textWidth, l.labelBottom));
    // The band under the label is 645, or 1080 when a short label would leave less: labelBottom
    // 400 gives 400 + 645 = 1045 < 1080, so the band is 1080.
    EXPECT_TRUE(l.band == 645 || (l.band == 1080 && l.labelBottom + 645 < 1080));
    // The width may pass maxWidth only up to the minimum width plus the icon column.
    EXPECT_LE(l.form.width(), std::max(l.maxWidth, l.minWidth + iconRight));
    // Buttons: one row, 150 apart, the last 150 inside the right edge, the
    // row 450 above the bottom.
    ASSERT_EQ(int(l.buttons.size()), n);
    for (int i = 1; i <= n; ++i) {
        SCOPED_TRACE(i);
        const QRect& b = l.buttons[std::size_t(i - 1)];
        EXPECT_EQ(b.size(), QSize(1275, 345));
        // Buttons are 1275 wide on a 1425 pitch counted from the right edge: with three buttons in
        // a 4425 form, button 1 starts at 4425 - 1425 - 2*1425 = 150.
        EXPECT_EQ(b.left(), l.form.width() - 1425 - (n - i) * 1425 - l.frameGrowth.width());
        // All buttons share one top, 345 for the button plus 450 below it, so the row top is the
        // form height less 795 before frame growth.
        EXPECT_EQ(b.top(), l.form.height() - 345 - 450 - l.frameGrowth.height());
        // Inside the client area: the outer size less the frame.
        EXPECT_LE(b.left() + 1275, l.form.width() - l.decorationPixels.width() * Tpp);
        EXPECT_LE(b.top() + 345, l.form.height() - l.decorationPixels.height() * Tpp);
        EXPECT_TRUE(box.rect().contains(box.button(i)->geometry()));
        // The gap is measured from the text's measured pixel height, not from the label's laid-out
        // bottom.
        EXPECT_GE(b.top(), l.label.top() + l.textHeightPixels * Tpp + 150);
        EXPECT_EQ(box.button(i)->geometry(), QRect(px(b.left()), px(b.top()), px(b.width()), px(b.height())));
        EXPECT_TRUE(box.button(i)->isVisible());
    }
    // Centred on the screen.
    EXPECT_EQ(l.form.left(), int(std::nearbyint((l.screenWidth - l.form.width()) / 2.0)));
    EXPECT_EQ(l.form.top(), int(std::nearbyint((l.screenHeight - l.form.height()) / 2.0)));
    // frame is the decoration height converted to twips plus 120.
    EXPECT_EQ(l.frame, l.decorationPixels.height() * Tpp + 120);
    // The button row stands below the text, however thin the window frame;
    // it moves only as far as it must.
    const int textBottom = l.label.top() + l.textHeightPixels * Tpp;
    // rowTop is where the row would stand with no shift, i.e. the form height less 795 written
    // from labelBottom and band.
    const int rowTop = l.labelBottom + l.band - 795;
    // The shift is just enough to keep 150 below the text: text bottom 1500 and rowTop 1300 give
    // 1500 + 150 - 1300 = 350, and a row already low enough gives 0.
    EXPECT_EQ(l.buttonShift, std::max(0, textBottom + 150 - rowTop));
    // A frame as thin as Windows draws it keeps the row where the rules put it.
    if (l.decorationPixels.height() <= 30 && l.decorationPixels.width() <= 10) {
        EXPECT_EQ(l.frameGrowth, QSize(0, 0));
    }
    // decorationPixels must equal the frame the window system actually drew, the outer frame size
    // less the client size.
    EXPECT_EQ(l.decorationPixels, box.frameGeometry().size() - box.geometry().size());
    // The window and the controls in pixels.
    EXPECT_EQ(box.frameGeometry().size(), QSize(px(l.form.width()), px(l.form.height())));
    EXPECT_EQ(box.frameGeometry().topLeft(), QPoint(px(l.form.left()), px(l.form.top())));
    const QRect label(px(l.label.left()), px(l.label.top()), px(l.label.width()), px(l.label.height()));
    EXPECT_EQ(box.messageLabel()->geometry(), label);
    if (box.isIconShown()) {
        EXPECT_EQ(box.iconPicture()->geometry(), QRect(px(l.icon.left()), px(l.icon.top()), 34, 34));
        EXPECT_GE(l.icon.top(), l.label.top()) << "the icon is never above the text";
        EXPECT_EQ(box.iconPicture()->pixmap().size(), QSize(34, 34));
    }
    // The icon widget is hidden, not just left empty, when no icon is shown.
    EXPECT_EQ(box.iconPicture()->isVisible(), box.isIconShown());
}

// Shows a box, checks its layout and answers it with `answer` (which must
// close it); returns what Initialize returned.
int showAndAnswer(const QString& artifact, const QString& text, std::int16_t options, const QString& title,
                  const BoxDriver::Action& answer, frmMessageBox::Layout* layout = nullptr)
{
    // The box lives on this frame and is compared by address in the callback, so the driver must
    // be handed this very instance.
    frmMessageBox box;
    BoxDriver driver(artifact, [&](frmMessageBox& shown) {
        EXPECT_EQ(&shown, &box);
        expectConsistentLayout(shown);
        if (layout)
            *layout = shown.layout();
        answer(shown);
    });
    // Initialize blocks until the box closes; the driver's callback runs from inside that wait.
    const int result = box.Initialize(text, options, title);
    // Fails if Initialize returned without the box ever reaching the driver.
    EXPECT_TRUE(driver.acted());
    EXPECT_FALSE(box.isVisible());
    return result;
}

void pressEnter(frmMessageBox& box)
{
    BoxDriver::key(box, Qt::Key_Return);
}

TEST(frmMessageBox, ShortTextWithOneButtonIs3700TwipsWide)
{
    frmMessageBox::Layout l;
    // Enter presses the default OK, code 1; with one button in a 3700 form it sits at 3700 - 1425
    // = 2275.
    EXPECT_EQ(showAndAnswer("ok-only", "Probe touched.", 0, "Kestrine", pressEnter, &l), 1);
    EXPECT_EQ(l.form.width(), 3700);
    ASSERT_EQ(l.buttons.size(), 1u);
    EXPECT_EQ(l.buttons[0].left(), 2275);
    EXPECT_EQ(l.band, 1080) << "one line of text leaves the band at its minimum";
    EXPECT_EQ(l.buttonShift, 0);
    EXPECT_EQ(l.form.height(), l.labelBottom + 1080);
}

TEST(frmMessageBox, ShortTextWithIconAndTwoButtonsIs4390TwipsWide)
{
    frmMessageBox::Layout l;
    // Options 49 = 0x31, OK/Cancel with the 0x30 icon; width is 690 + 3700 = 4390, and Esc answers
    // Cancel.
    const int result = showAndAnswer("ok-cancel-exclamation", "Machine not ready.", 49, "Machine not ready",
                                     [](frmMessageBox& box) {
                                         EXPECT_TRUE(box.isIconShown());
                                         EXPECT_EQ(box.defaultButtonIndex(), 1);
                                         BoxDriver::key(box, Qt::Key_Escape);
                                     },
                                     &l);
    EXPECT_EQ(result, 2) << "Esc is Cancel";
    EXPECT_EQ(l.form.width(), 4390);
    EXPECT_EQ(l.icon.top(), 120) << "beside one line, the icon stands at the text's top";
}

TEST(frmMessageBox, LongTextIsCappedAtScreenWidthLess3000AndWraps)
{
    // Thirty copies of the sentence force the width to its cap and the label to wrap, checked once
    // without an icon and once with one (49).
    const QString text = QString("The measuring machine is not ready. ").repeated(30);
    for (const std::int16_t options : {std::int16_t(0), std::int16_t(49)}) {
        SCOPED_TRACE(options);
        frmMessageBox::Layout l;
        showAndAnswer(QString(options ? "long-text-icon" : "long-text"), text, options, "Long",
                      [](frmMessageBox& box) { box.button(1)->click(); }, &l);
        EXPECT_EQ(l.form.width(), screenWidthTwips() - 3000);
        // A fresh box supplies the label font for measuring, since the shown one is already gone.
        frmMessageBox probe;
        const QFontMetrics fm(probe.messageLabel()->font());
        EXPECT_GT(l.textHeightPixels, 2 * fm.height()) << "the text wraps onto several lines";
        EXPECT_EQ(l.band, 645);
    }
}

TEST(frmMessageBox, TextWidthFollowsTheWidestLine)
{
    frmMessageBox probe;
    const QFontMetrics fm(probe.messageLabel()->font(), &probe);
    const QString wide = "Check that the emergency stop is released and the drives are on.";
    // The lines are split at both CR LF and a bare LF; the middle line is the widest and decides
    // the width.
    const QString text = "Short line\r\n" + wide + "\nlast";
    frmMessageBox::Layout l;
    showAndAnswer("three-lines", text, 0x40, "Lines", pressEnter, &l);
    // Width is the widest line's advance plus 4 pixels, converted to twips.
    EXPECT_EQ(l.textWidth, (fm.horizontalAdvance(wide) + 4) * Tpp);
    EXPECT_EQ(l.textHeightPixels, 3 * fm.lineSpacing()) << "CR LF, LF: three lines, none wrapped";
}

TEST(frmMessageBox, ButtonSetsAndDefaultButtons)
{
    // enterAnswer is the code of the default button. Only three buttons widen the form, to 3*1425
    // + 150 = 4425. Sets 6 and 15 fall back to OK, a default beyond the button count falls back to
    // the first, and bits outside the set, icon and default fields change nothing.
    static const struct {
        const char* name;
        std::int16_t options;
        QStringList captions;
        int defaultButton;
        int enterAnswer;
        int width;  // for a short text
    } cases[] = {
        {"OK", 0x00, {"OK"}, 1, 1, 3700},
        {"OK Cancel", 0x01, {"OK", "Cancel"}, 1, 1, 3700},
        {"Abort Retry Ignore", 0x02, {"Abort", "Retry", "Ignore"}, 1, 3, 4425},
        {"Yes No Cancel", 0x03, {"Yes", "No", "Cancel"}, 1, 6, 4425},
        {"Yes No", 0x04, {"Yes", "No"}, 1, 6, 3700},
        {"Retry Cancel", 0x05, {"Retry", "Cancel"}, 1, 4, 3700},
        {"undefined set 6 is OK", 0x06, {"OK"}, 1, 1, 3700},
        {"undefined set 15 is OK", 0x0F, {"OK"}, 1, 1, 3700},
        {"question, No default", 0x124, {"Yes", "No"}, 2, 7, 4390},
        {"third default of two stays first", 0x204, {"Yes", "No"}, 1, 6, 3700},
        {"default field 0x300 is the first", 0x303, {"Yes", "No", "Cancel"}, 1, 6, 4425},
        {"third default", 0x203, {"Yes", "No", "Cancel"}, 3, 2, 4425},
        {"second default of one stays first", 0x100, {"OK"}, 1, 1, 3700},
        {"bits outside the fields ignored", std::int16_t(0x7C01), {"OK", "Cancel"}, 1, 1, 3700},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        frmMessageBox::Layout l;
        // Artifact names are the row name lower-cased with spaces turned into hyphens.
        const int result = showAndAnswer(
            QString(QString("buttons-") + row.name).replace(' ', '-').toLower(), "Short.", row.options,
            row.name,
            [&](frmMessageBox& box) {
                QStringList captions;
                for (int i = 1; i <= box.buttonCount(); ++i)
                    captions << box.button(i)->text();
                EXPECT_EQ(captions, row.captions);
                EXPECT_EQ(box.defaultButtonIndex(), row.defaultButton);
                EXPECT_TRUE(box.button(row.defaultButton)->isDefault());
                EXPECT_EQ(box.focusWidget(), box.button(row.defaultButton)) << "the default button has the focus";
                pressEnter(box);
            },
            &l);
        EXPECT_EQ(result, row.enterAnswer);
        EXPECT_EQ(l.form.width(), row.width);
    }
}

TEST(frmMessageBox, Icons)
{
    static const struct {
        std::int16_t options;
        bool shown;
    } cases[] = {{0x10, true}, {0x20, true}, {0x30, true}, {0x40, true}, {0x00, false}, {0x50, false}, {0xF0, false}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        showAndAnswer(QString("icon-%1").arg(row.options, 2, 16, QChar('0')), "Icon test.",
                      row.options, "Icons", [&](frmMessageBox& box) {
                          EXPECT_EQ(box.isIconShown(), row.shown);
                          pressEnter(box);
                      });
    }
    // Each of the four named icon images is 34 by 34 pixels, the size the picture widget is given.
    frmMessageBox box;
    for (const char* key : {"Critical", "Exclamation", "Information", "Question"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(box.iconImages().value(key).size(), QSize(34, 34));
    }
}

TEST(frmMessageBox, EscOnABoxWithoutCancelDoesNothing)
{
    // 36 is Yes/No with an icon and no Cancel: Esc must leave the box open with ReturnCode still 0
    // until No is clicked.
    const int result = showAndAnswer("yes-no-esc", "Scan this shape with analog scanning?", 36, "Shape scanning",
                                     [](frmMessageBox& box) {
                                         BoxDriver::key(box, Qt::Key_Escape);
                                         EXPECT_TRUE(box.isVisible()) << "Esc closed a box without Cancel";
                                         EXPECT_EQ(box.ReturnCode(), 0);
                                         QTest::mouseClick(BoxDriver::buttonCaptioned(box, "No"), Qt::LeftButton);
                                     });
    EXPECT_EQ(result, 7);
}

TEST(frmMessageBox, MouseClickOnAButtonAnswersItsCode)
{
    // Codes by caption: Cancel 2, Abort 3, Retry 4, Ignore 5, Yes 6, No 7.
    static const struct {
        std::int16_t options;
        const char* caption;
        int code;
    } cases[] = {{1, "Cancel", 2}, {2, "Abort", 3}, {2, "Retry", 4}, {2, "Ignore", 5}, {3, "Yes", 6}, {4, "No", 7}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.caption);
        const int result = showAndAnswer("click", "Choose.", row.options, "Click", [&](frmMessageBox& box) {
            QTest::mouseClick(BoxDriver::buttonCaptioned(box, row.caption), Qt::LeftButton);
        });
        EXPECT_EQ(result, row.code);
    }
}

TEST(frmMessageBox, TabMovesTheFocusAndEnterFollowsIt)
{
    // Tab moves the focus from the default OK to Cancel, and Enter then presses the focused
    // button, answering 2.
    const int result = showAndAnswer("tab-enter", "Continue?", 49, "Focus", [](frmMessageBox& box) {
        BoxDriver::key(box, Qt::Key_Tab);
        EXPECT_EQ(box.focusWidget(), BoxDriver::buttonCaptioned(box, "Cancel"));
        BoxDriver::key(box, Qt::Key_Return);
    });
    EXPECT_EQ(result, 2);
}

TEST(frmMessageBox, ClosedWithoutAButton)
{
    // No button answers 0, except that a box with Cancel answers Cancel: a
    // closed question never passes for a confirmation.
    static const struct {
        std::int16_t options;
        int expected;
    } cases[] = {{0, 0}, {36, 0}, {2, 0}, {49, 2}, {3, 2}, {5, 2}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        // Set 2 (Abort/Retry/Ignore) and 36 have no Cancel, so closing them answers 0; 49, 3 and 5
        // include Cancel and answer 2.
        EXPECT_EQ(showAndAnswer("closed", "Closed by the window manager.", row.options, "Close",
                                [](frmMessageBox& box) { box.close(); }),
                  row.expected);
    }
}

TEST(frmMessageBox, WindowAsDesigned)
{
    frmMessageBox box;
    // build lays the box out without showing or waiting, so its window can be inspected directly.
    box.build("Text.", 49, "Caption");
    EXPECT_FALSE(box.isVisible()) << "built while hidden";
    EXPECT_EQ(box.windowTitle(), "Caption");
    const Qt::WindowFlags flags = box.windowFlags();
    EXPECT_EQ(box.windowType(), Qt::Tool) << "a tool window: not listed in the task bar";
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(box.isModal());
    EXPECT_EQ(box.messageLabel()->text(), "Text.");
    EXPECT_TRUE(box.messageLabel()->wordWrap());
    // Button 0 is the hidden template; the numbered buttons carry their index as text in the Tag
    // property.
    EXPECT_FALSE(box.button(0)->isVisible()) << "the template stays hidden";
    EXPECT_EQ(box.button(1)->property("Tag").toString(), "1");
    EXPECT_EQ(box.button(2)->property("Tag").toString(), "2");

    // Built again, it starts from the template.
    box.build("Other.", 2, "Again");
    // Set 2 gives three buttons and no icon, so nothing of the first build's OK/Cancel and icon
    // survives.
    EXPECT_EQ(box.buttonCount(), 3);
    EXPECT_FALSE(box.isIconShown());
}

TEST(frmMessageBox, DisplayAndYesNo)
{
    {
        frmMessageBox box;
        BoxDriver driver("display", [](frmMessageBox& shown) {
            EXPECT_EQ(shown.buttonCount(), 1);
            EXPECT_FALSE(shown.isIconShown());
            pressEnter(shown);
        });
        // Display shows a single OK with no icon and returns once it is answered.
        box.Display("Saved.", "Display");
        EXPECT_TRUE(driver.acted());
    }
    for (const auto& [caption, expected] : {std::pair{"Yes", true}, std::pair{"No", false}}) {
        frmMessageBox box;
        BoxDriver driver("yesno", [caption = caption](frmMessageBox& shown) {
            BoxDriver::buttonCaptioned(shown, caption)->click();
        });
        // YesNo turns a Yes answer into true and a No into false.
        EXPECT_EQ(box.YesNo("Scan?", "YesNo"), expected);
    }
}

} // namespace
