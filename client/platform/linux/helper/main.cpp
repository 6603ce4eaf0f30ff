// orvex-vhci-helper: attaches and detaches devices on vhci-hcd for root and
// the members of the "orvex" group, so Orvex-Client and orvex-client-cli run
// without root. Started by systemd from orvex-vhci-helper.socket, whose
// listening socket it takes (sd_listen_fds); the checks are in
// client/platform/linux/VhciHelperService.h.

#include <sys/socket.h>
#include <sys/time.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/platform/linux/VhciHelperService.h"
#include "client/platform/linux/VhciSystem.h"
#include "common/platform/SystemGroup.h"
#include "common/platform/UniqueFd.h"

using namespace orvex;

namespace {

const char* const kHelp =
    "Usage: orvex-vhci-helper\n"
    "\n"
    "Attaches and detaches USB/IP devices on the kernel's vhci-hcd for root and the\n"
    "members of the \"orvex\" group, so the Orvex clients run without root. It is\n"
    "started by systemd from orvex-vhci-helper.socket (/run/orvex-vhci-helper.sock)\n"
    "and serves one request per connection; refusals are logged to the journal.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the program's version\n";

// A client that connects and says nothing must not hold up the others.
constexpr int kConnectionTimeoutSeconds = 2;

void Log(const std::string& strLine) {
    std::fprintf(stderr, "%s\n", strLine.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("orvex-vhci-helper " ORVEX_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "orvex-vhci-helper: takes no arguments\n\n%s", kHelp);
        return 2;
    }
    const int nListening = sd_listen_fds(1);
    if (nListening != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
        std::fprintf(stderr, "orvex-vhci-helper: start it through orvex-vhci-helper.socket (no listening socket)\n");
        return 1;
    }
    const std::optional<gid_t> gidMembers = LookUpGroup();
    if (!gidMembers) Log(std::string("no group \"") + ORVEX_GROUP_NAME + "\": serving root only");

    CLinuxVhciSystem system;
    CVhciHelperService service(system, gidMembers, Log);
    for (;;) {
        CUniqueFd connection(::accept4(SD_LISTEN_FDS_START, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            Log(std::string("accept failed: ") + std::strerror(errno));
            return 1;
        }
        const timeval timeout{kConnectionTimeoutSeconds, 0};
        ::setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(connection.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        service.ServeConnection(connection.Get());
    }
}
