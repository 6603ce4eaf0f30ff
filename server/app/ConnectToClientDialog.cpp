#include "server/app/ConnectToClientDialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

#include "common/platform/Profile.h"
#include "common/protocol/AddressText.h"
#include "common/widgets/FixedSizeDialog.h"
#include "common/widgets/MessageBoxes.h"
#include "server/app/SettingsPropertyPage.h"

namespace orvex {

namespace {

// The section and value names are the stored format: with any of the three changed, values saved
// earlier would no longer be found.
constexpr const char* kCallbackSection = "CallbackSetting";
constexpr const char* kNameValue = "Name";
constexpr const char* kPortValue = "Port";
constexpr int32_t kPortSpinMin = 0;
constexpr int32_t kPortSpinMax = 65535;
constexpr int32_t kLargestPort = 65535;

}  // namespace

CConnectClientDlg::CConnectClientDlg(CProfile& profile, QWidget* pParent) : QDialog(pParent), m_profile(profile) {
    setWindowTitle(QStringLiteral("Connect to Orvex-Client"));

    auto* pNameLabel = new QLabel(QStringLiteral("Client PC Name or Address"), this);
    m_pName = new QLineEdit(this);
    pNameLabel->setBuddy(m_pName);
    auto* pExample = new QLabel(QStringLiteral("(Ex: MyHomePC or 192.168.0.12)"), this);
    auto* pPortLabel = new QLabel(QStringLiteral("Port"), this);
    m_pPort = new CUpDownEdit(kPortSpinMin, kPortSpinMax, this);
    m_pPort->SetLabel(*pPortLabel);

    m_pConnect = new QPushButton(QStringLiteral("&Connect"), this);
    m_pConnect->setDefault(true);
    m_pCancel = new QPushButton(QStringLiteral("C&ancel"), this);
    connect(m_pConnect, &QPushButton::clicked, this, &CConnectClientDlg::accept);
    connect(m_pCancel, &QPushButton::clicked, this, &CConnectClientDlg::reject);

    auto* pFields = new QGridLayout;
    pFields->addWidget(pNameLabel, 0, 0, 1, 2);
    pFields->addWidget(m_pName, 1, 0);
    pFields->addWidget(pExample, 2, 0);
    pFields->addWidget(pPortLabel, 0, 2);
    pFields->addWidget(m_pPort, 1, 2);
    pFields->setColumnStretch(0, 1);

    // The decorative picture beside the fields: the program's own icon.
    auto* pPicture = new QLabel(this);
    const QPixmap picture = QIcon(QStringLiteral(":/icons/orvex-server.svg")).pixmap(48, 48);
    pPicture->setPixmap(picture);
    pPicture->setVisible(!picture.isNull());
    pPicture->setAlignment(Qt::AlignTop);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(pPicture);
    pTop->addLayout(pFields, 1);

    auto* pButtons = new QHBoxLayout;
    pButtons->addStretch(1);
    pButtons->addWidget(m_pConnect);
    pButtons->addWidget(m_pCancel);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pTop);
    pLayout->addLayout(pButtons);
    MakeFixedSizeDialog(*this);

    // Opening.
    m_strClientName = QString::fromStdString(m_profile.GetString(kCallbackSection, kNameValue));
    m_nClientPort = static_cast<int32_t>(m_profile.GetInt(kCallbackSection, kPortValue, kDefaultClientPort));
    m_pName->setText(m_strClientName);
    m_pPort->SetValue(m_nClientPort);
}

void CConnectClientDlg::accept() {
    // "[2001:db8::1]:4541" in the name field brings its own port.
    if (m_pName->text().startsWith(QLatin1Char('['))) {
        std::string strHost;
        uint32_t nTypedPort = 0;
        if (!SplitHostPort(m_pName->text().toStdString(), strHost, &nTypedPort) || !NormaliseAddressText(strHost)) {
            ShowMessageBox(this, QStringLiteral("Please provide a valid client name"));
            m_pName->setFocus(Qt::OtherFocusReason);
            return;
        }
        m_pName->setText(QString::fromStdString(strHost));
        if (nTypedPort != 0) m_pPort->SetValue(static_cast<int32_t>(nTypedPort));
    }
    // A port is 16 bits: a larger number would call some other port.
    int32_t nPort = 0;
    if (!TakeIntegerField(this, m_pPort->Edit(), 0, kLargestPort, nPort)) return;
    const QString strName = m_pName->text();
    if (strName.isEmpty()) {
        ShowMessageBox(this, QStringLiteral("Please provide a valid client name"));
        m_pName->setFocus(Qt::OtherFocusReason);
        return;
    }
    m_strClientName = strName;
    m_nClientPort = nPort;
    m_profile.WriteString(kCallbackSection, kNameValue, m_strClientName.toStdString());
    m_profile.WriteInt(kCallbackSection, kPortValue, static_cast<uint32_t>(m_nClientPort));
    QDialog::accept();
}

// On cancel the function returns before it touches strHost or nPort, so the caller's values stay
// as they were.
bool CConnectClientDlg::Run(QWidget* pParent, CProfile& profile, std::u16string& strHost, int32_t& nPort) {
    CConnectClientDlg dialog(profile, pParent);
    if (dialog.exec() != QDialog::Accepted) return false;
    // Copies the characters, since the dialog and its string end with this function. The cast is
    // needed because QString::utf16 returns unsigned short pointers, and the length counts UTF-16
    // units.
    strHost.assign(reinterpret_cast<const char16_t*>(dialog.ClientName().utf16()),
                   static_cast<size_t>(dialog.ClientName().size()));
    nPort = dialog.ClientPort();
    return true;
}

}  // namespace orvex
