// orvex-client-cli: the client without a desktop, on the same engine,
// profile (Pellmarch/Orvex-Client) and log as the desktop client. The
// command line and the output lines are described in kCliHelp.

#include <cstdio>
#include <string>
#include <string_view>

#include "client/cli/CliClient.h"
#include "client/cli/CliOptions.h"
#include "common/platform/StopSignals.h"

using namespace orvex;

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::puts("orvex-client-cli " ORVEX_VERSION);
        return cli::kExitOk;
    }
    cli::CCliOptions options;
    std::string strError;
    if (!cli::ParseCliOptions(argc, argv, options, strError)) {
        std::fprintf(stderr, "orvex-client-cli: %s\n\n%s", strError.c_str(), cli::kCliHelp);
        return cli::kExitUsage;
    }
    if (options.bHelp) {
        std::fputs(cli::kCliHelp, stdout);
        return cli::kExitOk;
    }
    cli::ApplyTestTimings(options);

    // Before any thread starts, so that only the watcher receives them.
    BlockStopSignals();

    cli::CCliClient client(std::move(options));
    int nExit;
    {
        CStopSignalWatcher watcher([&client] { client.RequestStop(); });
        nExit = client.Run();
    }
    return nExit;
}
