#pragma once
// The modal progress dialog a command shows while it waits on the network:
// the wait itself runs on a thread of its own, so the windows keep drawing
// and timers keep firing, while the dialog keeps the command modal (one at a
// time, nothing else reachable). It names what it waits for and, when the
// wait can be given up, has Cancel. GUI thread only.

#include <QDialog>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace orvex {

class CGuiThreadQueue;

class CWaitDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kObjectName = "WaitDialog";

    CWaitDialog(const QString& strText, bool bCancellable, QWidget* pParent = nullptr);
    ~CWaitDialog() override;

    QString Text() const;
    QPushButton* CancelButton() const { return m_pCancel; }

    // Runs fnWork on its own thread with the dialog shown until it has ended.
    // Cancel (or Escape) calls fnCancel once, which must make fnWork end soon;
    // the dialog stays, saying so, until it has. False when it was cancelled.
    static bool Run(QWidget* pParent, const QString& strText, const std::function<void()>& fnWork,
                    const std::function<void()>& fnCancel);

public slots:
    void reject() override;

private:
    QLabel* m_pText = nullptr;
    QProgressBar* m_pBar = nullptr;
    QPushButton* m_pCancel = nullptr;
    CGuiThreadQueue* m_pQueue = nullptr;
    std::function<void()> m_fnCancel;
    bool m_bCancelled = false;
    bool m_bDone = false;
};

}  // namespace orvex
