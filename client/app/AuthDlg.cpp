#include "client/app/AuthDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/app/ClientIcons.h"
#include "common/widgets/MessageBoxes.h"

namespace orvex {

CAuthDlg::CAuthDlg(QWidget* pParent) : QDialog(pParent) {
    setWindowTitle(QStringLiteral("Requires Authentication"));
    setObjectName(QStringLiteral("AuthDlg"));
    m_pPasswordEdit = new QLineEdit(this);
    m_pPasswordEdit->setObjectName(QStringLiteral("edit1021"));
    m_pPasswordEdit->setEchoMode(QLineEdit::Password);
    m_pPasswordEdit->setMaxLength(kMaxChars);
    m_pPasswordEdit->setMinimumWidth(180);

    auto* pBanner = new QLabel(this);
    pBanner->setPixmap(DialogBanner("banner-key"));
    auto* pGrid = new QGridLayout;
    pGrid->addWidget(new QLabel(QStringLiteral("Server is password protected. Please enter password."), this), 0, 0,
                     1, 2);
    auto* pPasswordLabel = new QLabel(QStringLiteral("Password :"), this);
    pPasswordLabel->setBuddy(m_pPasswordEdit);  // the field's name for a screen reader
    pGrid->addWidget(pPasswordLabel, 1, 0);
    pGrid->addWidget(m_pPasswordEdit, 1, 1);
    m_pWrong = new QLabel(QStringLiteral("Wrong password"), this);
    m_pWrong->setObjectName(QStringLiteral("WrongPassword"));
    m_pWrong->setStyleSheet(QStringLiteral("color: palette(highlight); font-weight: bold;"));
    m_pWrong->setVisible(false);
    pGrid->addWidget(m_pWrong, 2, 1);
    pGrid->setRowStretch(3, 1);

    auto* pButtons = new QDialogButtonBox(this);
    pButtons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    pButtons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(pButtons, &QDialogButtonBox::accepted, this, &CAuthDlg::accept);
    connect(pButtons, &QDialogButtonBox::rejected, this, &CAuthDlg::reject);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(pBanner, 0, Qt::AlignTop);
    pTop->addLayout(pGrid, 1);
    auto* pMain = new QVBoxLayout(this);
    pMain->addLayout(pTop);
    pMain->addWidget(pButtons);
    // A fixed-size dialog: no minimise or maximise button, no resize grip.
    pMain->setSizeConstraint(QLayout::SetFixedSize);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
}

void CAuthDlg::SetWrongPassword(bool bWrong) {
    m_pWrong->setVisible(bWrong);
    // The notice is a separate label, so its text is also attached to the password field for
    // screen readers. Clearing the notice clears this too.
    m_pPasswordEdit->setAccessibleDescription(bWrong ? m_pWrong->text() : QString());
}

// isVisible would be false as long as the dialog itself is not on screen. isHidden reflects the
// label's own setting, so the answer is right before the dialog is shown as well.
bool CAuthDlg::IsWrongPasswordShown() const { return !m_pWrong->isHidden(); }

void CAuthDlg::accept() {
    // The field's own limit keeps typing short; text put in by other means is checked here.
    const QString strText = m_pPasswordEdit->text();
    // Exactly 20 characters pass. A longer text is refused, not cut, and the dialog stays open
    // with m_strPassword unchanged.
    if (strText.size() > kMaxChars) {
        ShowTooManyCharacters(this, kMaxChars);
        return;
    }
    m_strPassword = strText;
    QDialog::accept();
}

}  // namespace orvex
