// Orvex-Server: the desktop program that shares this machine's USB devices.

#include <QApplication>

#include "server/app/OrvexServerApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int nExitCode = 0;
    {
        orvex::COrvexServerApp theApp;
        theApp.WatchTerminationSignals();
        if (!theApp.InitInstance(QCoreApplication::arguments())) return theApp.ExitCode();
        nExitCode = QApplication::exec();
    }
    return nExitCode;
}
