/*
 * Keeps a modal dialog open while a worker thread does a blocking job. Run starts the worker and
 * enters the dialog's event loop, and the closure that the worker posts at its end closes the
 * dialog. Cancelling only signals the job, so a cancelled wait leaves by that same closure.
 */
#include "common/widgets/WaitDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

#include "common/widgets/GuiThreadQueue.h"

namespace orvex {

CWaitDialog::CWaitDialog(const QString& strText, bool bCancellable, QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QString::fromLatin1(kObjectName));
    setWindowTitle(QStringLiteral("Orvex"));
    setModal(true);
    m_pQueue = new CGuiThreadQueue(this);
    m_pText = new QLabel(strText, this);
    m_pText->setObjectName(QStringLiteral("WaitText"));
    m_pText->setMinimumWidth(320);
    m_pText->setWordWrap(true);
    m_pBar = new QProgressBar(this);
    m_pBar->setRange(0, 0);  // busy: the end is not known
    m_pBar->setTextVisible(false);
    m_pBar->setAccessibleName(strText);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(m_pText);
    pLayout->addWidget(m_pBar);
    if (bCancellable) {
        auto* pButtons = new QDialogButtonBox(this);
        m_pCancel = pButtons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
        connect(pButtons, &QDialogButtonBox::rejected, this, &CWaitDialog::reject);
        pLayout->addWidget(pButtons);
    }
    pLayout->setSizeConstraint(QLayout::SetFixedSize);
}

CWaitDialog::~CWaitDialog() = default;

QString CWaitDialog::Text() const { return m_pText->text(); }

// Does not call QDialog::reject(), which would close the dialog while the worker still runs. Past
// the guard m_pCancel is set, because Run creates the button exactly when there is a cancel
// function.
void CWaitDialog::reject() {
    // Closing never leaves the work running: it ends the wait, then the dialog goes.
    if (!m_fnCancel || m_bCancelled || m_bDone) return;
    m_bCancelled = true;
    m_pCancel->setEnabled(false);
    m_pText->setText(QStringLiteral("Cancelling\u2026"));
    m_fnCancel();
}

bool CWaitDialog::Run(QWidget* pParent, const QString& strText, const std::function<void()>& fnWork,
                      const std::function<void()>& fnCancel) {
    CWaitDialog dlg(strText, static_cast<bool>(fnCancel), pParent);
    dlg.m_fnCancel = fnCancel;
    CGuiThreadQueue* pQueue = dlg.m_pQueue;
    std::thread worker([&fnWork, pQueue, &dlg] {
        fnWork();
        // Widgets belong to the GUI thread, so the worker posts the closing rather than calling
        // accept() itself.
        pQueue->Post([&dlg] {
            dlg.m_bDone = true;
            dlg.accept();
        });
    });
    dlg.exec();
    // The worker may still be returning from Post when the dialog closes; it must end before dlg
    // and its queue are destroyed.
    worker.join();
    // A cancel accepted just before the work finishes still gives false, even if the work
    // completed.
    return !dlg.m_bCancelled;
}

}  // namespace orvex
