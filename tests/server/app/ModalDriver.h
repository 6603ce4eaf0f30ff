#pragma once
// Acts on the next modal dialog of type T once it is up, from inside its own
// modal loop, so that a test can run the real static Run(...) of a dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <functional>
#include <memory>

namespace orvex::test {

template <typename T>
class CModalDriver {
public:
    explicit CModalDriver(std::function<void(T&)> pfnAct) : m_pfnAct(std::move(pfnAct)) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* pDialog = qobject_cast<T*>(QApplication::activeModalWidget());
            if (!pDialog || m_bDone) return;
            m_bDone = true;
            m_timer.stop();
            m_pfnAct(*pDialog);
        });
        m_timer.start();
    }
    ~CModalDriver() { EXPECT_TRUE(m_bDone) << "the dialog never came up"; }

private:
    std::function<void(T&)> m_pfnAct;
    QTimer m_timer;
    bool m_bDone = false;
};

}  // namespace orvex::test
