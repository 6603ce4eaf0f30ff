#include "client/app/AddServerDlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>
#include <string>

#include "client/app/ClientIcons.h"
#include "client/app/core/AutoConnectLists.h"
#include "common/platform/Profile.h"
#include "common/protocol/AddressText.h"
#include "common/widgets/MessageBoxes.h"

namespace orvex {

// Checks for a number, not for a port: 0 and 70000 both pass, and IsUsablePort has to follow. An
// empty field, other text or a value too large for an int gives false and leaves *pnPort
// untouched.
bool ParsePortField(const QString& strText, int32_t* pnPort) {
    bool bOk = false;
    const int nValue = strText.trimmed().toInt(&bOk);
    if (!bOk) return false;
    *pnPort = nValue;
    return true;
}

QString PortRangeText() { return IntegerRangeText(1, 65535); }

CAddServerDlg::CAddServerDlg(CProfile& profile, QWidget* pParent) : QDialog(pParent), m_profile(profile) {
    setWindowTitle(QStringLiteral("Add Orvex-Server"));
    // A fixed-size dialog: no minimise or maximise button, no resize grip.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setObjectName(QStringLiteral("AddServerDlg"));

    m_pNameEdit = new QLineEdit(this);
    m_pNameEdit->setObjectName(QStringLiteral("edit1000"));
    m_pPortEdit = new QLineEdit(this);
    m_pPortEdit->setObjectName(QStringLiteral("edit1001"));
    m_pPortEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pPortEdit));
    m_pPortEdit->installEventFilter(this);
    m_pAutoConnect = new QCheckBox(QStringLiteral(" Auto Connect on startup"), this);
    m_pAutoConnect->setObjectName(QStringLiteral("check1020"));

    m_pPortEdit->setToolTip(QStringLiteral("1 to 65535"));
    auto* pUp = new QToolButton(this);
    pUp->setArrowType(Qt::UpArrow);
    pUp->setAutoRepeat(true);
    auto* pDown = new QToolButton(this);
    pDown->setArrowType(Qt::DownArrow);
    pDown->setAutoRepeat(true);
    // The field steps with Up and Down itself; Tab goes from the field to the check box.
    pUp->setFocusPolicy(Qt::NoFocus);
    pDown->setFocusPolicy(Qt::NoFocus);
    pUp->setFixedSize(18, 12);
    pDown->setFixedSize(18, 12);
    connect(pUp, &QToolButton::clicked, this, [this] { StepPort(1); });
    connect(pDown, &QToolButton::clicked, this, [this] { StepPort(-1); });
    auto* pSpin = new QVBoxLayout;
    pSpin->setSpacing(0);
    pSpin->addWidget(pUp);
    pSpin->addWidget(pDown);
    auto* pPortRow = new QHBoxLayout;
    pPortRow->setSpacing(1);
    pPortRow->addWidget(m_pPortEdit);
    pPortRow->addLayout(pSpin);
    pPortRow->addStretch();

    auto* pBanner = new QLabel(this);
    pBanner->setPixmap(DialogBanner("banner-server"));

    auto* pGrid = new QGridLayout;
    // The labels name their fields for a screen reader.
    auto* pNameLabel = new QLabel(QStringLiteral("Server PC Name or Address"), this);
    pNameLabel->setBuddy(m_pNameEdit);
    pGrid->addWidget(pNameLabel, 0, 0);
    pGrid->addWidget(m_pNameEdit, 1, 0);
    auto* pExample = new QLabel(QStringLiteral("(Ex: MyServerPC or 192.168.0.12)"), this);
    pGrid->addWidget(pExample, 2, 0);
    auto* pPortLabel = new QLabel(QStringLiteral("Server Port"), this);
    pPortLabel->setBuddy(m_pPortEdit);
    pGrid->addWidget(pPortLabel, 3, 0);
    pGrid->addLayout(pPortRow, 4, 0);
    pGrid->addWidget(m_pAutoConnect, 5, 0);

    auto* pButtons = new QDialogButtonBox(this);
    QPushButton* pAdd = pButtons->addButton(QStringLiteral("&Add"), QDialogButtonBox::AcceptRole);
    pAdd->setDefault(true);
    pButtons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(pButtons, &QDialogButtonBox::accepted, this, &CAddServerDlg::accept);
    connect(pButtons, &QDialogButtonBox::rejected, this, &CAddServerDlg::reject);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(pBanner, 0, Qt::AlignTop);
    pTop->addLayout(pGrid, 1);
    auto* pMain = new QVBoxLayout(this);
    pMain->addLayout(pTop);
    pMain->addWidget(pButtons);
    pMain->setSizeConstraint(QLayout::SetFixedSize);

    m_strServerName = QString::fromStdString(m_profile.GetString("ServerSetting", "Name"));
    m_nServerPort = static_cast<int32_t>(m_profile.GetInt("ServerSetting", "Port", 4540));
    const int nEntry = FindAutoConnectServer(m_profile, m_strServerName.toStdString());
    m_pAutoConnect->setChecked(nEntry >= 0 && IsServerAutoConnectEnabled(m_profile, nEntry) != 0);
    m_pNameEdit->setText(m_strServerName);
    m_pPortEdit->setText(QString::number(m_nServerPort));
    m_pNameEdit->setMinimumWidth(220);
}

void CAddServerDlg::StepPort(int nDelta) {
    int32_t nPort = 0;
    // Text that is no number counts as 0, so a step up from an empty field gives 1.
    if (!ParsePortField(m_pPortEdit->text(), &nPort)) nPort = 0;
    // Stepping also pulls a typed value back into range: 70000 with one step down is 69999, which
    // becomes 65535. At 1, a step down stays at 1.
    nPort = qBound(kSpinMin, nPort + nDelta, kSpinMax);
    m_pPortEdit->setText(QString::number(nPort));
}

bool CAddServerDlg::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched == m_pPortEdit && pEvent->type() == QEvent::KeyPress) {
        const int nKey = static_cast<QKeyEvent*>(pEvent)->key();
        if (nKey == Qt::Key_Up || nKey == Qt::Key_Down) {
            StepPort(nKey == Qt::Key_Up ? 1 : -1);
            // Returning true ends the event here, so the edit does not see the key as well.
            return true;
        }
    }
    return QDialog::eventFilter(pWatched, pEvent);
}

void CAddServerDlg::accept() {
    // "[2001:db8::1]:4540" in the name field brings its own port.
    QString strTyped = m_pNameEdit->text();
    qsizetype nSkip = 0;
    while (nSkip < strTyped.size() && strTyped[nSkip] == QLatin1Char('\\')) ++nSkip;
    strTyped = strTyped.mid(nSkip);
    if (strTyped.startsWith(QLatin1Char('['))) {
        std::string strHost;
        uint32_t nTypedPort = 0;
        if (!SplitHostPort(strTyped.toStdString(), strHost, &nTypedPort) || !NormaliseAddressText(strHost)) {
            ShowMessageBox(this, QStringLiteral("Please provide a valid server name"));
            m_pNameEdit->setFocus();
            return;
        }
        m_pNameEdit->setText(QString::fromStdString(strHost));
        if (nTypedPort != 0) m_pPortEdit->setText(QString::number(nTypedPort));
    }
    int32_t nPort = 0;
    if (!ParsePortField(m_pPortEdit->text(), &nPort)) {
        ShowIntegerExpected(this);
        m_pPortEdit->setFocus();
        return;
    }
    if (!IsUsablePort(nPort)) {
        ShowMessageBox(this, PortRangeText(), EMessageIcon::Warning);
        m_pPortEdit->setFocus();
        return;
    }
    QString strName = m_pNameEdit->text();
    nSkip = 0;
    while (nSkip < strName.size() && strName[nSkip] == QLatin1Char('\\')) ++nSkip;
    strName = strName.mid(nSkip);
    // An IPv6 literal is kept in its shortest form, so one server is one list entry however it was typed.
    if (IsBareIPv6Literal(strName.toStdString()))
        if (const std::optional<std::string> strNormal = NormaliseAddressText(strName.toStdString()))
            strName = QString::fromStdString(*strNormal);
    m_pNameEdit->setText(strName);
    if (strName.isEmpty()) {
        ShowMessageBox(this, QStringLiteral("Please provide a valid server name"));
        m_pNameEdit->setFocus();
        return;
    }
    m_strServerName = strName;
    m_nServerPort = nPort;
    const std::string strUtf8 = strName.toStdString();
    m_profile.WriteString("ServerSetting", "Name", strUtf8);
    m_profile.WriteInt("ServerSetting", "Port", static_cast<uint32_t>(nPort));
    SetServerAutoConnect(m_profile, strUtf8, static_cast<uint32_t>(nPort), m_pAutoConnect->isChecked() ? 1 : 0);
    QDialog::accept();
}

}  // namespace orvex
