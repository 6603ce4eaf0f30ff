/*
 * Checks that a name has one holder at a time, backed by a local socket in a temporary runtime
 * folder, and that a later start can make the holder emit ActivationRequested. Holder and later
 * start share one process, so the tests run the Qt event loop while they wait for the signal.
 */
#include "common/widgets/SingleInstance.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>

#include "tests/support/QtTestApp.h"

namespace orvex::test {
namespace {

constexpr char kName[] = "ORVEX-TEST-1RUN-MUTEX";

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestApp(); }
    // Belongs to the fixture, so it outlives the instances made in a test body and the socket's
    // folder is still there when they let go.
    CTempRuntimeDir m_runtime;
};

TEST_F(SingleInstanceTest, OnlyOneHolderAtATimeAndTheNameIsFreeWhenItGoes) {
    auto first = std::make_unique<CSingleInstance>(kName);
    ASSERT_TRUE(first->Acquire());
    EXPECT_TRUE(first->Acquire());  // holding it already
    EXPECT_EQ(first->ServerPath(), QString::fromStdString(m_runtime.Path()) + "/" + kName);
    CSingleInstance second(kName);
    EXPECT_FALSE(second.Acquire());
    EXPECT_FALSE(second.IsHeld());
    first.reset();
    // The refused object is used again on purpose: a failed Acquire() must leave it able to try
    // later.
    EXPECT_TRUE(second.Acquire());
}

TEST_F(SingleInstanceTest, ALaterStartAsksTheHolderToShowItself) {
    CSingleInstance holder(kName);
    ASSERT_TRUE(holder.Acquire());
    QSignalSpy activations(&holder, &CSingleInstance::ActivationRequested);
    CSingleInstance later(kName);
    ASSERT_FALSE(later.Acquire());
    EXPECT_TRUE(later.RequestActivation());
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, 5000));
}

TEST_F(SingleInstanceTest, OtherTrafficOnTheSocketActivatesNothing) {
    CSingleInstance holder(kName);
    ASSERT_TRUE(holder.Acquire());
    QSignalSpy activations(&holder, &CSingleInstance::ActivationRequested);
    for (const QByteArray& bytes : {QByteArray("show\n"), QByteArray(200, 'a'), QByteArray("activate")}) {
        QLocalSocket socket;
        socket.connectToServer(holder.ServerPath());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(bytes);
        socket.waitForBytesWritten(2000);
        socket.disconnectFromServer();
    }
    // Nothing can be waited for when nothing should happen, so the event loop gets 200 ms to
    // deliver all three payloads before the count is read.
    QTest::qWait(200);
    EXPECT_EQ(activations.count(), 0);
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedHolderDoesNotStopTheNextOne) {
    const QString strPath = QString::fromStdString(m_runtime.Path()) + "/" + kName;
    {
        // A listening socket file whose owner is gone, as a crash leaves it.
        QLocalServer stale;
        stale.setSocketOptions(QLocalServer::UserAccessOption);
        ASSERT_TRUE(stale.listen(strPath));
        // QLocalServer removes its socket file on close(), so the path has to be filled again by
        // hand.
        stale.close();
        QFile(strPath).open(QIODevice::WriteOnly);  // leave a file in its place
    }
    CSingleInstance holder(kName);
    ASSERT_TRUE(holder.Acquire());
    QSignalSpy activations(&holder, &CSingleInstance::ActivationRequested);
    // This instance never called Acquire(): asking the holder needs only the name.
    EXPECT_TRUE(CSingleInstance(kName).RequestActivation());
    EXPECT_TRUE(QTest::qWaitFor([&] { return activations.count() == 1; }, 5000));
}

}  // namespace
}  // namespace orvex::test
