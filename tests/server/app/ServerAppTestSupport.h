#pragma once
// Fixtures for the server program's widget tests: the test application and
// its private runtime folder (QtTestApp.h), the simulated machine with a
// temporary profile (ServerEngineTestSupport.h), and waits that keep the GUI
// thread's event loop running.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <functional>

#include "tests/server/engine/ServerEngineTestSupport.h"
#include "tests/support/QtTestApp.h"

namespace orvex::test {

// Runs the events that are queued now (and those they queue, for a moment).
inline void ProcessPendingEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace orvex::test
