/*
 * Builds a small fixed set of widgets around two compiled-in texts, the version and the legal
 * notice, which other code can also get from the same functions. The constructor does all the
 * work, and OK just closes the dialog.
 */
#include "client/app/AboutDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "client/app/ClientIcons.h"

#ifndef ORVEX_VERSION
// Used when the build defines no version. It must stay a string literal, because QStringLiteral
// builds its text at compile time.
#define ORVEX_VERSION "0.0.0"
#endif

namespace orvex {

QString ClientVersionText() { return QStringLiteral(ORVEX_VERSION); }
QString ClientLegalNotice() { return QStringLiteral("Copyright (C) Pellmarch. All rights reserved."); }

CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent) {
    setWindowTitle(QStringLiteral("About Orvex-Client"));
    setObjectName(QStringLiteral("AboutDlg"));
    auto* pIcon = new QLabel(this);
    pIcon->setPixmap(ClientAppIcon().pixmap(32, 32));
    auto* pVersion = new QLabel(ClientVersionText(), this);
    pVersion->setObjectName(QStringLiteral("value1003"));
    auto* pLegal = new QLabel(ClientLegalNotice(), this);
    pLegal->setObjectName(QStringLiteral("value1004"));
    auto* pButtons = new QDialogButtonBox(this);
    pButtons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    connect(pButtons, &QDialogButtonBox::accepted, this, &CAboutDlg::accept);

    auto* pGrid = new QGridLayout(this);
    // The icon spans both text rows, version and notice, and stays at the top beside them.
    pGrid->addWidget(pIcon, 0, 0, 2, 1, Qt::AlignTop);
    auto* pRow = new QHBoxLayout;
    pRow->addWidget(new QLabel(QStringLiteral("Orvex-Client Version "), this));
    pRow->addWidget(pVersion);
    pRow->addStretch();
    pGrid->addLayout(pRow, 0, 1);
    pGrid->addWidget(pLegal, 1, 1);
    pGrid->addWidget(pButtons, 2, 0, 1, 2);
}

}  // namespace orvex
