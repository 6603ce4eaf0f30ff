// Orvex-Client: the desktop program that attaches USB devices of Orvex servers.

#include <cstdio>
#include <cstring>

#include "client/app/ClientApp.h"

namespace {

// Answered before Qt starts, so they need no display (help2man runs them at build time).
const char* const kHelp =
    "Usage: Orvex-Client [Hide] [--simulate]\n"
    "\n"
    "Attaches USB devices that Orvex servers share, so this machine's own\n"
    "drivers use them. Several clients may run at once.\n"
    "\n"
    "  Hide        start hidden in the notification area (also /Hide, -Hide)\n"
    "  --simulate  attach to a simulated bus whose host stack drives the devices.\n"
    "              Without it devices are attached through the kernel's vhci-hcd,\n"
    "              which needs root or the \"orvex\" group (through orvex-vhci-helper).\n"
    "  --help      this text\n"
    "  --version   the program's version\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("Orvex-Client " ORVEX_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    orvex::COrvexClientApp app(argc, argv);
    if (!app.InitInstance()) return 1;
    return app.exec();
}
