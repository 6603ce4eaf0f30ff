// Orvex-Server: the desktop program that shares this machine's USB devices.

#include <QApplication>

#include <cstdio>
#include <cstring>

#include "server/app/OrvexServerApp.h"

namespace {

// Answered before Qt starts, so they need no display (help2man runs them at build time).
const char* const kHelp =
    "Usage: Orvex-Server [Hide] [--simulate[=KINDS]]\n"
    "\n"
    "Shares this machine's USB devices with Orvex clients on the network.\n"
    "One server runs per user; starting a second one shows the first.\n"
    "\n"
    "  Hide              start hidden in the notification area (also /Hide, -Hide)\n"
    "  --simulate        run on a simulated machine with the standard devices\n"
    "  --simulate=KINDS  run on a simulated machine with these devices, a comma\n"
    "                    list of: storage, loopback, keyboard, generic, hub.\n"
    "                    Without it the program shares the machine's own USB\n"
    "                    devices, which needs root or the \"orvex\" group.\n"
    "  --help            this text\n"
    "  --version         the program's version\n";

}  // namespace

// The two text options count only when they are the sole argument; in any other combination the
// arguments go on to InitInstance. The application object must exist before that call, because
// QCoreApplication::arguments() reads from it.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("Orvex-Server " ORVEX_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    QApplication application(argc, argv);
    int nExitCode = 0;
    {
        // The inner block destroys theApp while the QApplication still exists, and nExitCode lives
        // outside it to carry the event loop's result past that point. When InitInstance returns
        // false, ExitCode() is read first, then theApp and the application are destroyed in that
        // order.
        orvex::COrvexServerApp theApp;
        theApp.WatchTerminationSignals();
        if (!theApp.InitInstance(QCoreApplication::arguments())) return theApp.ExitCode();
        nExitCode = QApplication::exec();
    }
    return nExitCode;
}
