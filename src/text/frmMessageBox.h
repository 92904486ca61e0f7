#pragma once

#include <QDialog>
#include <QHash>
#include <QPixmap>
#include <QRect>

#include <cstdint>
#include <vector>

class QLabel;
class QPushButton;

namespace kestrine {

// The program's own message box: a small modal dialog with a text, an
// optional icon and a row of buttons, laid out in twips (1/1440 inch; 15
// twips to a pixel at 96 dots per inch) by fixed rules, so that it looks the
// same wherever it runs. Driven by modMessageBox::ShowMessage; one instance
// per question.
//
// Life of an instance: constructed (the form "loads": its controls are made
// and SetFormFont gives them the system's GUI face), then Initialize() builds
// the buttons, icon and layout while hidden, shows the box modally and
// returns once a button was pressed or the window was closed.
//
// Answers: a button press stores the button's result code in ReturnCode and
// closes the box. Esc presses "Cancel" when the box has one and does nothing
// otherwise; Enter presses the default button (or the button holding the
// focus, which is the default button when the box appears). Closing the
// window by other means (the window manager) answers "Cancel" when the box
// has it, and leaves ReturnCode 0 otherwise: a closed box never reads as a
// confirmation.
//
// While the box is up, the thread keeps dispatching events (a local event
// loop), so timer ticks and calls into the agent still run; the program's
// other windows take no input. The box stays above other windows, and it is a
// tool window: no task bar lists it.
class frmMessageBox : public QDialog {
    Q_OBJECT
public:
    explicit frmMessageBox(QWidget* parent = nullptr);
    ~frmMessageBox() override;

    // Builds the box for `sText` with the options word `iOptions` (see
    // MessageBoxOptions) and the caption `sTitle`, shows it modally and
    // returns ReturnCode once it is closed.
    std::int16_t Initialize(const QString& sText, std::int16_t iOptions, const QString& sTitle);

    // An "OK" box without icon; the answer is dropped.
    void Display(const QString& s1, const QString& s2);
    // A "Yes"/"No" box; true exactly when "Yes" was pressed.
    bool YesNo(const QString& s1, const QString& s2);

    std::int16_t ReturnCode() const { return m_iReturnCode; }
    void setReturnCode(std::int16_t iValue) { m_iReturnCode = iValue; }

    // Initialize() without showing: buttons, default button, icon, layout and
    // text, the box left hidden. For inspection.
    void build(const QString& sText, std::int16_t iOptions, const QString& sTitle);

    // The figures of the last layout, in twips. Form figures are the outer
    // window (frame included), placed on the screen; control figures are
    // inside the window.
    struct Layout {
        int twipsPerPixelX = 15;
        int twipsPerPixelY = 15;
        int screenWidth = 0;
        int screenHeight = 0;
        int maxWidth = 0;
        int minWidth = 0;
        int textWidth = 0;      // after the minimum and maximum rules
        int textHeightPixels = 0;
        QSize decorationPixels; // outer size - inner size, as the window system told it
        int frame = 0;          // outer height - inner height + label top
        int labelBottom = 0;
        int band = 0;
        int buttonShift = 0;    // what the button row moved down to clear the text
        QSize frameGrowth;      // what the form grew by to keep the row inside a thick frame
        QRect form;             // left, top, width, height
        QRect label;
        QRect icon;             // empty when no icon is shown
        std::vector<QRect> buttons;  // buttons 1..n, left to right
    };
    const Layout& layout() const { return m_layout; }

    int buttonCount() const { return m_iButtonCount; }
    int defaultButtonIndex() const { return m_iDefaultButton; }  // 1-based
    bool isIconShown() const { return m_bIconShown; }
    // Button i (1-based); button 0 is the hidden template.
    QPushButton* button(int i) const { return m_cmdButton.at(std::size_t(i)); }
    QLabel* messageLabel() const { return m_lblMsg; }
    QLabel* iconPicture() const { return m_picIcon; }
    // The four icon images, 34 x 34 pixels, keyed "Critical", "Exclamation",
    // "Information", "Question".
    const QHash<QString, QPixmap>& iconImages() const { return m_imlIcons; }

    // Design values, in twips.
    static constexpr int DesignLabelLeft = 1020, DesignLabelTop = 120;
    static constexpr int DesignIconLeft = 180, DesignIconTop = 360, DesignIconSize = 510;
    static constexpr int TemplateButtonWidth = 1275, TemplateButtonHeight = 345;
    static constexpr int IconPixels = 34;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void SetButtons(std::int16_t options);
    void AddButton(const QString& caption, std::int16_t code);
    void SetDefaultButton(std::int16_t options);
    void SetIcon(std::int16_t options);
    void SizeToText(const QString& text);
    void PlaceButtons();
    void CenterForm();
    void layOut();
    void applyGeometry();
    QSize currentDecoration() const;
    void onButtonClicked(QPushButton* button);
    QPushButton* cancelButton() const;

    int toPixelsX(double twips) const;
    int toPixelsY(double twips) const;

    QString m_text;  // as laid out, line ends made LF
    std::vector<QPushButton*> m_cmdButton;  // [0] is the hidden template
    QLabel* m_picIcon = nullptr;
    QLabel* m_lblMsg = nullptr;
    QHash<QString, QPixmap> m_imlIcons;

    int m_iButtonCount = 0;
    int m_iDefaultButton = 1;
    bool m_bIconShown = false;
    std::int16_t m_iReturnCode = 0;
    Layout m_layout;
};

} // namespace kestrine
