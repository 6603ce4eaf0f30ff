/*
 * Builds a small dialog that shows an icon, a version line and a legal notice beside an OK button.
 * The constructor does all the work: it makes the widgets as children of the dialog, then nests
 * the layouts around them.
 */
#include "server/app/AboutDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "server/app/ServerResources.h"
#include "server/app/ServerResourcesInit.h"
#include "server/app/ServerVersion.h"

namespace orvex {

CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent) {
    // Comes before kAppIconPath is used below: QIcon reports no error for a path it cannot find
    // and would just give an empty pixmap.
    InitServerResources();
    setWindowTitle(QStringLiteral("About Orvex-Server"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* pIcon = new QLabel(this);
    pIcon->setPixmap(QIcon(kAppIconPath).pixmap(QSize(32, 32)));
    pIcon->setAlignment(Qt::AlignTop);

    auto* pProduct = new QLabel(QStringLiteral("Orvex-Server  Version"), this);
    m_pVersion = new QLabel(QString::fromUtf8(ORVEX_PRODUCT_VERSION), this);
    m_pVersion->setObjectName(QStringLiteral("1013"));
    m_pVersion->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pLegalNotice = new QLabel(QString::fromUtf8(ORVEX_LEGAL_COPYRIGHT), this);
    m_pLegalNotice->setObjectName(QStringLiteral("1014"));
    m_pLegalNotice->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_pOk = new QPushButton(QStringLiteral("OK"), this);
    m_pOk->setDefault(true);
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);

    // Made without a parent: addLayout passes each inner layout to the one around it, and pLayout
    // belongs to the dialog.
    auto* pVersionRow = new QHBoxLayout;
    pVersionRow->addWidget(pProduct);
    pVersionRow->addWidget(m_pVersion);
    pVersionRow->addStretch(1);

    auto* pText = new QVBoxLayout;
    pText->addLayout(pVersionRow);
    pText->addWidget(m_pLegalNotice);
    pText->addStretch(1);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(pIcon);
    pTop->addSpacing(12);
    pTop->addLayout(pText, 1);
    pTop->addWidget(m_pOk, 0, Qt::AlignTop);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pTop);
    // Keeps the dialog at its layout's size hint, so a longer notice widens it and the user cannot
    // resize it.
    pLayout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace orvex
