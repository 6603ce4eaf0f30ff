#include "client/app/ConnectionWaitDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "client/app/AddServerDlg.h"
#include "common/platform/Profile.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/FixedSizeDialog.h"

namespace orvex {

CConnectionWaitDlg::CConnectionWaitDlg(CProfile& profile, QWidget* pParent) : QDialog(pParent), m_profile(profile) {
    setWindowTitle(QStringLiteral("Accept Connection from Server"));
    setObjectName(QStringLiteral("ConnectionWaitDlg"));
    m_pPortEdit = new QLineEdit(this);
    m_pPortEdit->setObjectName(QStringLiteral("edit1001"));
    m_pPortEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pPortEdit));

    auto* pButtons = new QDialogButtonBox(this);
    pButtons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    pButtons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(pButtons, &QDialogButtonBox::accepted, this, &CConnectionWaitDlg::accept);
    connect(pButtons, &QDialogButtonBox::rejected, this, &CConnectionWaitDlg::reject);

    auto* pMain = new QVBoxLayout(this);
    auto* pPortLabel = new QLabel(QStringLiteral("Local port to wait for connection from server"), this);
    pPortLabel->setBuddy(m_pPortEdit);  // the field's name for a screen reader
    pMain->addWidget(pPortLabel);
    pMain->addWidget(m_pPortEdit);
    pMain->addWidget(pButtons);
    MakeFixedSizeDialog(*this);

    m_nLocalPort = static_cast<int32_t>(m_profile.GetInt("CallbackSetting", "Port", 4541));
    m_pPortEdit->setText(QString::number(m_nLocalPort));
}

void CConnectionWaitDlg::accept() {
    int32_t nPort = 0;
    if (!ParsePortField(m_pPortEdit->text(), &nPort)) {
        ShowIntegerExpected(this);
        return;
    }
    if (!IsUsablePort(nPort)) {
        ShowMessageBox(this, PortRangeText(), EMessageIcon::Warning, EMessageButtons::Ok, FrameworkMessageCaption());
        return;
    }
    m_nLocalPort = nPort;
    m_profile.WriteInt("CallbackSetting", "Port", static_cast<uint32_t>(nPort));
    QDialog::accept();
}

}  // namespace orvex
