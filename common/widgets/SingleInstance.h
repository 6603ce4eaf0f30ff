#pragma once
// A name that one process of the user holds at a time - the single-instance
// mutex of a desktop program - and the way a later start asks the holder to
// show its window.
//
// The name lives in the user's runtime folder ($XDG_RUNTIME_DIR, mode 0700):
// "<name>.lock" is locked with flock by the holder for as long as it runs (the
// system drops the lock however the process ends, so no stale holder can
// remain), and "<name>" is the holder's QLocalServer socket. Deciding who
// holds the name takes the lock only, so two starts at the same moment can
// never both win; the socket is just the channel for "show yourself".
//
// GUI thread only (the server's requests arrive through the event loop).

#include <QObject>
#include <QString>

#include "common/platform/UniqueFd.h"

class QLocalServer;

namespace orvex {

class CSingleInstance : public QObject {
    Q_OBJECT
public:
    explicit CSingleInstance(const QString& strName, QObject* pParent = nullptr);
    ~CSingleInstance() override;

    // True when this process holds the name now (also when it already did);
    // it then listens for activation requests. False when another process
    // holds it, or the runtime folder is unusable and nobody can.
    bool Acquire();
    bool IsHeld() const { return m_fdLock.IsValid(); }

    // Asks the holder to show itself: true once the request was handed to
    // it. Retries for up to nTimeoutMs while the holder is still starting
    // and has no socket yet.
    bool RequestActivation(int nTimeoutMs = 3000) const;

    // <runtime folder>/<name>; empty when there is no runtime folder.
    QString ServerPath() const;
    static QString RuntimeFolder();

    // The one request the channel carries.
    static constexpr char kActivateRequest[] = "activate\n";

signals:
    // A later start asked this holder to show its window.
    void ActivationRequested();

private:
    void OnNewConnection();

    QString m_strName;
    CUniqueFd m_fdLock;
    QLocalServer* m_pServer = nullptr;
};

}  // namespace orvex
