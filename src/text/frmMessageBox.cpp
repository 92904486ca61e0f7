#include "text/frmMessageBox.h"

#include "automation/Apartment.h"

#include "automation/Variant.h"
#include "text/MessageBoxOptions.h"
#include "util/modUtilities.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <algorithm>

namespace kestrine {

namespace {

constexpr int ButtonGap = 150;     // between buttons, and from the right edge
constexpr int ButtonBottom = 450;  // from the button's bottom to the outer bottom
constexpr int SideMargin = 150;    // left of the text, right of the text
constexpr int MinFormWidth = 3700;
constexpr int MinBand = 1080;
constexpr int ScreenMargin = 3000; // the box is at most this much narrower than the screen
constexpr int TextToButtons = 150;  // least room between the text and the button row

int roundTwips(double twips)
{
    return int(automation::roundHalfEven(twips));
}

// Line ends as the operator's text may carry them (CR LF, LF or CR), all made
// LF, which both the measuring and the label break lines at.
QString withLineFeeds(const QString& text)
{
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

QPixmap iconImage(QStyle* style, QStyle::StandardPixmap which, const QWidget* widget)
{
    const int size = frmMessageBox::IconPixels;
    QPixmap image = style->standardIcon(which, nullptr, widget).pixmap(QSize(size, size), 1.0);
    if (image.isNull())
        return image;
    if (image.size() != QSize(size, size))
        image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace

frmMessageBox::frmMessageBox(QWidget* parent)
    // A tool window: window managers and task bars leave it out of the task
    // bar (on X11 it is a utility window, transient for the application), and
    // it stays modal like any dialog.
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    // The form as designed; Initialize() lays most of it out anew.
    setObjectName(QStringLiteral("frmMessageBox"));
    setWindowTitle(QStringLiteral("Message Box"));
    setModal(true);
    setSizeGripEnabled(false);

    m_picIcon = new QLabel(this);
    m_picIcon->setObjectName(QStringLiteral("picIcon"));
    m_picIcon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_lblMsg = new QLabel(this);
    m_lblMsg->setObjectName(QStringLiteral("lblMsg"));
    m_lblMsg->setTextFormat(Qt::PlainText);
    m_lblMsg->setWordWrap(true);
    m_lblMsg->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_lblMsg->setMargin(0);
    m_lblMsg->setIndent(0);

    auto* buttonTemplate = new QPushButton(QStringLiteral("OK"), this);
    buttonTemplate->setObjectName(QStringLiteral("cmdButton0"));
    buttonTemplate->hide();
    m_cmdButton.push_back(buttonTemplate);

    m_imlIcons.insert(QStringLiteral("Critical"), iconImage(style(), QStyle::SP_MessageBoxCritical, this));
    m_imlIcons.insert(QStringLiteral("Exclamation"), iconImage(style(), QStyle::SP_MessageBoxWarning, this));
    m_imlIcons.insert(QStringLiteral("Information"), iconImage(style(), QStyle::SP_MessageBoxInformation, this));
    m_imlIcons.insert(QStringLiteral("Question"), iconImage(style(), QStyle::SP_MessageBoxQuestion, this));

    // Load handler: the system's GUI face on the form and every control,
    // before anything is measured.
    modUtilities::SetFormFont(this);

    const int tpp = 15;
    resize(5430 / tpp, 1830 / tpp);
    m_picIcon->setGeometry(DesignIconLeft / tpp, DesignIconTop / tpp, IconPixels, IconPixels);
    m_lblMsg->setGeometry(DesignLabelLeft / tpp, DesignLabelTop / tpp, 4245 / tpp, 1095 / tpp);
    buttonTemplate->setGeometry(4050 / tpp, 1425 / tpp, TemplateButtonWidth / tpp, TemplateButtonHeight / tpp);
}

frmMessageBox::~frmMessageBox() = default;

std::int16_t frmMessageBox::Initialize(const QString& sText, std::int16_t iOptions, const QString& sTitle)
{
    build(sText, iOptions, sTitle);
    {
        // The modal loop is a wait like any other: calls and ticks run in it.
        const automation::Apartment::LoopScope loop;
        exec();
    }
    return m_iReturnCode;
}

void frmMessageBox::Display(const QString& s1, const QString& s2)
{
    Initialize(s1, MessageBoxOptions::OkOnly, s2);
}

bool frmMessageBox::YesNo(const QString& s1, const QString& s2)
{
    return Initialize(s1, MessageBoxOptions::YesNo, s2) == MessageBoxOptions::Yes;
}

void frmMessageBox::build(const QString& sText, std::int16_t iOptions, const QString& sTitle)
{
    // A second build on the same instance starts again from the template.
    while (m_cmdButton.size() > 1) {
        delete m_cmdButton.back();
        m_cmdButton.pop_back();
    }
    m_iButtonCount = 0;
    m_bIconShown = false;
    m_iReturnCode = 0;

    setWindowTitle(sTitle);
    m_text = withLineFeeds(sText);
    SetButtons(iOptions);
    SetDefaultButton(iOptions);
    SetIcon(iOptions);
    layOut();
    m_lblMsg->setText(m_text);
}

void frmMessageBox::layOut()
{
    SizeToText(m_text);
    PlaceButtons();
    CenterForm();
    applyGeometry();
}

QSize frmMessageBox::currentDecoration() const
{
    return frameGeometry().size() - geometry().size();
}

void frmMessageBox::SetButtons(std::int16_t options)
{
    for (const MessageBoxOptions::Button& b : MessageBoxOptions(options).buttons())
        AddButton(b.caption.toString(), b.code);
}

void frmMessageBox::AddButton(const QString& caption, std::int16_t code)
{
    ++m_iButtonCount;
    const QPushButton* buttonTemplate = m_cmdButton.front();
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QStringLiteral("cmdButton%1").arg(m_iButtonCount));
    button->setFont(buttonTemplate->font());
    button->resize(buttonTemplate->size());
    button->setProperty("Tag", QString::number(code));
    button->setAutoDefault(true);
    connect(button, &QPushButton::clicked, this, [this, button] { onButtonClicked(button); });
    m_cmdButton.push_back(button);
    button->show();
}

void frmMessageBox::SetDefaultButton(std::int16_t options)
{
    m_iDefaultButton = MessageBoxOptions(options).defaultButton();
    m_cmdButton[std::size_t(m_iDefaultButton)]->setDefault(true);
}

void frmMessageBox::SetIcon(std::int16_t options)
{
    const QString key = MessageBoxOptions(options).iconKey();
    if (key.isEmpty() || m_imlIcons.value(key).isNull()) {
        m_picIcon->clear();
        m_picIcon->hide();
        return;
    }
    m_picIcon->setPixmap(m_imlIcons.value(key));
    m_picIcon->show();
    m_bIconShown = true;
}

void frmMessageBox::SizeToText(const QString& text)
{
    Layout& l = m_layout;
    const QScreen* scr = screen();
    const QRect screenRect = scr->geometry();
    l.twipsPerPixelX = std::max(1, qRound(1440.0 / scr->logicalDotsPerInchX()));
    l.twipsPerPixelY = std::max(1, qRound(1440.0 / scr->logicalDotsPerInchY()));
    l.screenWidth = screenRect.width() * l.twipsPerPixelX;
    l.screenHeight = screenRect.height() * l.twipsPerPixelY;

    const int n = m_iButtonCount;
    l.maxWidth = l.screenWidth - ScreenMargin;
    const int top = DesignLabelTop;
    l.minWidth = std::max(n * (TemplateButtonWidth + ButtonGap) + ButtonGap, MinFormWidth);

    // The label's font is the form's font with the label's point size.
    const QFontMetrics fm(m_lblMsg->font(), this);
    int widest = 0;
    for (const QString& line : text.split(u'\n'))
        widest = std::max(widest, fm.horizontalAdvance(line));
    int textWidth = roundTwips(double(widest) * l.twipsPerPixelX + 4.0 * l.twipsPerPixelX);

    int iconRight = 0;
    int labelLeft = SideMargin;
    if (m_bIconShown) {
        iconRight = DesignIconLeft + DesignIconSize;
        labelLeft = iconRight + SideMargin;
    }
    // The minimum is measured without the icon, so a short text beside an
    // icon ends up iconRight wider than the minimum.
    if (labelLeft + textWidth + SideMargin < l.minWidth)
        textWidth = l.minWidth - 2 * SideMargin;
    if (labelLeft + textWidth + SideMargin > l.maxWidth)
        textWidth = l.maxWidth - iconRight - 2 * SideMargin;
    l.textWidth = textWidth;

    // Outer height minus inner height: the window frame as far as the window
    // system has told it so far. It may learn it only once the window is
    // shown; the layout is then made again (see showEvent).
    l.decorationPixels = currentDecoration();
    l.frame = l.decorationPixels.height() * l.twipsPerPixelY + top;

    const int measureWidth = textWidth / l.twipsPerPixelX;
    l.textHeightPixels =
        fm.boundingRect(QRect(0, 0, measureWidth, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text).height();
    l.labelBottom = l.textHeightPixels * l.twipsPerPixelY + l.frame;

    l.band = TemplateButtonHeight + 300;
    if (l.labelBottom + l.band < MinBand)
        l.band = MinBand;

    l.form.setSize(QSize(iconRight + textWidth + 2 * SideMargin, l.labelBottom + l.band));
    l.label = QRect(labelLeft, top, textWidth, l.labelBottom);
    l.icon = QRect();
    if (m_bIconShown) {
        const int iconTop = std::max(top, roundTwips((l.labelBottom - DesignIconSize) / 2.0 - top));
        l.icon = QRect(DesignIconLeft, iconTop, DesignIconSize, DesignIconSize);
    }
}

void frmMessageBox::PlaceButtons()
{
    Layout& l = m_layout;
    const int n = m_iButtonCount;
    const int pitch = TemplateButtonWidth + ButtonGap;
    const int x = l.form.width() - TemplateButtonWidth - ButtonGap;
    int y = l.form.height() - TemplateButtonHeight - ButtonBottom;
    // The row is placed from the outer height, and so stands clear of the
    // text only under a caption and borders of 300 twips or more, as
    // Windows draws them. Under a thinner frame (none at all on the
    // offscreen platform) it would cover the text's last lines; the form then
    // grows by what the row must move down.
    const int textBottom = l.label.top() + l.textHeightPixels * l.twipsPerPixelY;
    l.buttonShift = std::max(0, textBottom + TextToButtons - y);
    y += l.buttonShift;
    l.form.setHeight(l.form.height() + l.buttonShift);
    // The other way round: the row is placed from the outer size, so a frame
    // thicker than Windows draws it (a caption and borders of more than 450
    // twips in all, or side borders of more than 150) leaves part of the row
    // outside the client area, where nobody sees it. Only then the form
    // grows, so that the row ends ButtonGap inside the client area's right
    // and bottom edges; under a thinner frame the rules above stand as they
    // are. The label ends where the row does on the right, and so shows in
    // full as well.
    const int clientWidth = l.form.width() - l.decorationPixels.width() * l.twipsPerPixelX;
    const int clientHeight = l.form.height() - l.decorationPixels.height() * l.twipsPerPixelY;
    const int rowRight = x + TemplateButtonWidth;
    const int rowBottom = y + TemplateButtonHeight;
    l.frameGrowth = QSize(rowRight > clientWidth ? rowRight + ButtonGap - clientWidth : 0,
                          rowBottom > clientHeight ? rowBottom + ButtonGap - clientHeight : 0);
    l.form.setSize(l.form.size() + l.frameGrowth);
    l.buttons.clear();
    for (int i = 1; i <= n; ++i)
        l.buttons.emplace_back(x - (n - i) * pitch, y, TemplateButtonWidth, TemplateButtonHeight);
}

void frmMessageBox::CenterForm()
{
    Layout& l = m_layout;
    l.form.moveTo(roundTwips((l.screenWidth - l.form.width()) / 2.0),
                  roundTwips((l.screenHeight - l.form.height()) / 2.0));
}

int frmMessageBox::toPixelsX(double twips) const
{
    return qRound(twips / m_layout.twipsPerPixelX);
}

int frmMessageBox::toPixelsY(double twips) const
{
    return qRound(twips / m_layout.twipsPerPixelY);
}

void frmMessageBox::applyGeometry()
{
    const Layout& l = m_layout;
    const QSize outer(toPixelsX(l.form.width()), toPixelsY(l.form.height()));
    setFixedSize(outer - l.decorationPixels);
    move(screen()->geometry().topLeft() + QPoint(toPixelsX(l.form.left()), toPixelsY(l.form.top())));

    auto place = [this](QWidget* w, const QRect& r) {
        w->setGeometry(toPixelsX(r.left()), toPixelsY(r.top()), toPixelsX(r.width()), toPixelsY(r.height()));
    };
    place(m_lblMsg, l.label);
    if (m_bIconShown)
        place(m_picIcon, l.icon);
    for (int i = 1; i <= m_iButtonCount; ++i)
        place(m_cmdButton[std::size_t(i)], l.buttons[std::size_t(i - 1)]);
}

QPushButton* frmMessageBox::cancelButton() const
{
    for (int i = 1; i <= m_iButtonCount; ++i) {
        QPushButton* b = m_cmdButton[std::size_t(i)];
        if (b->property("Tag").toString() == QString::number(MessageBoxOptions::Cancel))
            return b;
    }
    return nullptr;
}

void frmMessageBox::onButtonClicked(QPushButton* button)
{
    m_iReturnCode = std::int16_t(button->property("Tag").toString().toShort());
    done(QDialog::Accepted);
}

void frmMessageBox::keyPressEvent(QKeyEvent* event)
{
    // Esc is the Cancel button, and nothing at all on a box without one;
    // QDialog's own Esc handling would close any box.
    if (event->key() == Qt::Key_Escape) {
        if (QPushButton* cancel = cancelButton())
            cancel->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void frmMessageBox::closeEvent(QCloseEvent* event)
{
    // A window closed without a button: Cancel where there is one, so that a
    // closed box never lets a question pass as confirmed.
    if (cancelButton())
        m_iReturnCode = MessageBoxOptions::Cancel;
    QDialog::closeEvent(event);
}

void frmMessageBox::changeEvent(QEvent* event)
{
    // Each activation makes the chosen button the default again; staying on
    // top is the window's flag.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_iButtonCount > 0)
        m_cmdButton[std::size_t(m_iDefaultButton)]->setDefault(true);
    QDialog::changeEvent(event);
}

void frmMessageBox::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The window system may have told the frame only now.
    if (m_iButtonCount > 0 && currentDecoration() != m_layout.decorationPixels)
        layOut();
    if (m_iButtonCount > 0)
        m_cmdButton[std::size_t(m_iDefaultButton)]->setFocus(Qt::ActiveWindowFocusReason);
}

void frmMessageBox::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    // A window manager that frames the window after it appeared says so with
    // a move; the frame is stable from then on, so this settles at once.
    if (isVisible() && m_iButtonCount > 0 && currentDecoration() != m_layout.decorationPixels)
        layOut();
}

} // namespace kestrine
