/*
 * Lays out the About dialog from a caller's ABOUT_BOX and two strings fixed at build time. The
 * constructor does all the work: it makes the icon, text fields and OK button, then places them
 * left to right in nested layouts. The field pointers it stores are what the class's accessors
 * dereference.
 */
#include "common/widgets/AboutDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/widgets/ProductVersion.h"

namespace orvex {

QString ProductVersionText() { return QString::fromUtf8(ORVEX_PRODUCT_VERSION); }

QString LegalNoticeText() { return QString::fromUtf8(ORVEX_LEGAL_COPYRIGHT); }

CAboutDlg::CAboutDlg(const ABOUT_BOX& box, QWidget* pParent) : QDialog(pParent) {
    setWindowTitle(box.strCaption);
    // Fixed size, no minimise or maximise button.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    auto* pIcon = new QLabel(this);
    pIcon->setPixmap(box.icon.pixmap(QSize(32, 32)));
    pIcon->setAlignment(Qt::AlignTop);

    auto* pProduct = new QLabel(box.strVersionLabel, this);
    m_pVersion = new QLabel(ProductVersionText(), this);
    // The caller's control number becomes the object name in decimal text, so 7 gives "7" and
    // findChild can look the field up by it.
    m_pVersion->setObjectName(QString::number(box.nVersionControl));
    m_pVersion->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pLegalNotice = new QLabel(LegalNoticeText(), this);
    m_pLegalNotice->setObjectName(QString::number(box.nLegalNoticeControl));
    m_pLegalNotice->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_pOk = new QPushButton(QStringLiteral("OK"), this);
    m_pOk->setDefault(true);
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);

    auto* pVersionRow = new QHBoxLayout;
    pVersionRow->addWidget(pProduct);
    pVersionRow->addWidget(m_pVersion);
    pVersionRow->addStretch(1);

    // Room between the lines and around them: the box is read, not scanned.
    auto* pText = new QVBoxLayout;
    pText->setSpacing(10);
    pText->addLayout(pVersionRow);
    pText->addWidget(m_pLegalNotice);
    pText->addStretch(1);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(pIcon);
    pTop->addSpacing(16);
    pTop->addLayout(pText, 1);
    pTop->addSpacing(24);
    pTop->addWidget(m_pOk, 0, Qt::AlignTop);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->setContentsMargins(20, 18, 20, 18);
    pLayout->addLayout(pTop);
    // The dialog follows the layout's size hint and can't be resized by the user, so a longer
    // version or notice makes the box larger.
    pLayout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace orvex
