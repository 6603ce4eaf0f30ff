#include "client/app/ConnectionWaitDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/app/AddServerDlg.h"
#include "common/platform/Profile.h"
#include "common/widgets/FixedSizeDialog.h"
#include "common/widgets/MessageBoxes.h"
#include "common/widgets/UpDownEdit.h"

namespace orvex {

CConnectionWaitDlg::CConnectionWaitDlg(CProfile& profile, QWidget* pParent) : QDialog(pParent), m_profile(profile) {
    setWindowTitle(QStringLiteral("Accept Connection from Server"));
    setObjectName(QStringLiteral("ConnectionWaitDlg"));
    // Ports 1 to 65535: the arrows and the Up and Down keys stay within them.
    m_pPort = new CUpDownEdit(1, 65535, this);
    m_pPortEdit = &m_pPort->Edit();
    m_pPortEdit->setObjectName(QStringLiteral("edit1001"));
    m_pPortEdit->setToolTip(QStringLiteral("1 to 65535"));

    auto* pButtons = new QDialogButtonBox(this);
    pButtons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    pButtons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(pButtons, &QDialogButtonBox::accepted, this, &CConnectionWaitDlg::accept);
    connect(pButtons, &QDialogButtonBox::rejected, this, &CConnectionWaitDlg::reject);

    auto* pMain = new QVBoxLayout(this);
    auto* pPortLabel = new QLabel(QStringLiteral("Local port to wait for connection from server"), this);
    m_pPort->SetLabel(*pPortLabel);
    pMain->addWidget(pPortLabel);
    pMain->addWidget(m_pPort);
    pMain->addWidget(pButtons);
    MakeFixedSizeDialog(*this);

    m_nLocalPort = static_cast<int32_t>(m_profile.GetInt("CallbackSetting", "Port", 4541));
    m_pPortEdit->setText(QString::number(m_nLocalPort));
}

void CConnectionWaitDlg::accept() {
    int32_t nPort = 0;
    if (!ParsePortField(m_pPortEdit->text(), &nPort)) {
        ShowIntegerExpected(this);
        // Returning without QDialog::accept() keeps the dialog open for a correction.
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
