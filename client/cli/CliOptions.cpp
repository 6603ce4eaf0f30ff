#include "client/cli/CliOptions.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "client/engine/ClientTypes.h"
#include "common/platform/Environment.h"
#include "common/platform/Text.h"
#include "common/protocol/AddressText.h"

namespace orvex::cli {

const char* const kCliHelp =
    "Usage: orvex-client-cli [--server=HOST[:PORT]]... [--password=P] [--list]\n"
    "                        [--attach=all|ID,...] [--wait=PORT] [--auto] [--reconnect] [--simulate]\n"
    "                        [--tls=off|on|required] [--trust=SHA256:...] [--trust-first-use]\n"
    "\n"
    "Uses the USB devices that Orvex servers share, without a desktop, on the same\n"
    "engine, profile (Pellmarch/Orvex-Client) and log as the desktop client.\n"
    "\n"
    "  --server=HOST[:PORT]  connect to a server (port 4540 by default); repeatable;\n"
    "                        an IPv6 address as [2001:db8::1]:PORT, or bare without a port\n"
    "  --password=P          the password to give when a server asks for one (at most\n"
    "                        19 characters); without it the program asks on the\n"
    "                        terminal, and gives up when there is none\n"
    "  --list                print each server's devices, then exit\n"
    "  --attach=all|ID,...   attach these devices (the ids of the listing) of every\n"
    "                        server and keep running; a device another client holds\n"
    "                        is attached as soon as it is freed; with all, devices\n"
    "                        shared later are attached too\n"
    "  --wait=PORT           wait for a server to call back on PORT (0: any free port)\n"
    "  --auto                connect to the servers and attach the devices the profile's\n"
    "                        auto-connect lists name, as the desktop client does at start\n"
    "  --reconnect           a server whose connection was lost for good (not resumed)\n"
    "                        is tried again (0.5 s, doubling up to 5 s), and the\n"
    "                        devices attached from it are attached again as soon as\n"
    "                        they are shared and free\n"
    "  --simulate            run on the simulated virtual bus, whose host stack drives\n"
    "                        each attached device with its class driver (storage: write,\n"
    "                        read back, verify; loopback: echo; keyboard: read reports),\n"
    "                        and print each driver's result; without it devices are\n"
    "                        attached to the kernel's vhci-hcd (needs root; --list does not)\n"
    "  --storage-bytes=N     with --simulate: bytes the storage driver writes and\n"
    "                        verifies (default 67108864)\n"
    "  --storage-offset=N    with --simulate: where on the disk the storage driver\n"
    "                        starts, in bytes (default 0)\n"
    "  --storage-chunk=N     with --simulate: bytes per storage command, a multiple\n"
    "                        of 512 up to 16777216 (default 65536)\n"
    "  --loopback-rounds=N   with --simulate: rounds of the loopback driver (default 1)\n"
    "  --tls=off|on|required encryption (default off): on uses TLS when the server\n"
    "                        offers it and goes on in the clear when it does not,\n"
    "                        unless the server's certificate is pinned; required\n"
    "                        never goes on in the clear\n"
    "  --trust=SHA256:...    trust (and pin) a server without a pinned certificate\n"
    "                        when its certificate has this fingerprint; implies\n"
    "                        --tls=on unless --tls is given\n"
    "  --trust-first-use     trust (and pin) the certificate of a server that has\n"
    "                        none pinned yet; implies --tls=on unless --tls is given.\n"
    "                        A server whose certificate differs from its pin is\n"
    "                        always refused (exit code 3)\n"
    "  --help                this text\n"
    "  --version             the program's version\n"
    "\n"
    "SIGINT or SIGTERM, also while waiting for a server's answer or for a typed\n"
    "password, detaches every device, telling its server, and ends the program\n"
    "with 0. Other exit codes: 1 bad command line, 2 could not connect (a server\n"
    "that did not answer, or every server was lost; with --list also a server\n"
    "whose device list could not be read), 3 refused (password or the server's IP\n"
    "filter), 4 attach failed.\n"
    "\n"
    "Output, one line per event (SERVER is HOST:PORT, ID the device's id at its server):\n"
    "  listening for a server on port <port>\n"
    "  connected to SERVER\n"
    "  connection to SERVER failed\n"
    "  authentication with SERVER failed\n"
    "  server SERVER did not answer\n"
    "  server SERVER refused this client\n"
    "  server SERVER lost\n"
    "  server SERVER reconnecting   (the connection was lost; attached devices stay)\n"
    "  server SERVER resumed        (reconnected; every attach goes on)\n"
    "  server SERVER given up       (not resumed in time; \"lost\" follows)\n"
    "  device SERVER ID listed (available|in use): <description>[ - <nick name>]\n"
    "  device SERVER ID shared: <description>[ - <nick name>]\n"
    "  device SERVER ID attached as serial <0xXXXXXXXX>\n"
    "  device SERVER ID attach failed\n"
    "  device SERVER ID waiting until available\n"
    "  device SERVER ID available\n"
    "  device SERVER ID in use\n"
    "  device SERVER ID detached\n"
    "  device SERVER ID detached by server\n"
    "  device SERVER ID unshared\n"
    "  device SERVER ID typed: <text>   (--simulate: a keyboard's keys, per Enter)\n"
    "  result SERVER ID <driver>: state=<state> written=<n> read=<n> verified=<n>\n"
    "         mismatches=<n> errors=<n> reports=<n> MB/s=<x.xx> passed|FAILED\n"
    "         (one line; passed means every byte written was read back and matched)\n"
    "  stopping\n"
    "\n"
    "Test timings, from the environment in milliseconds: ORVEX_TEST_KEEPALIVE_MS\n"
    "(interval between keep-alive rounds, 20000), ORVEX_TEST_KEEPALIVE_WAIT_MS (wait\n"
    "for each PING_RESP, 10000), ORVEX_TEST_RESPONSE_MS (wait for a server's answer\n"
    "to a request, 10000), ORVEX_TEST_RESUME_GRACE_MS (how long a lost server's\n"
    "attaches wait to resume, 30000), ORVEX_TEST_RECONNECT_MS (the reconnect's first\n"
    "backoff, 500).\n";

namespace {

bool ParseNumber(std::string_view text, uint64_t& ullValue) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ullValue);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseServer(std::string_view text, CServerAddress& address) {
    if (!SplitHostPort(text, address.strHost, &address.nPort)) return false;
    return address.strHost.size() < SERVER_NAME_UNITS;
}

bool Value(std::string_view arg, std::string_view name, std::string_view& value) {
    if (arg.substr(0, name.size()) != name) return false;
    value = arg.substr(name.size());
    return true;
}

}  // namespace

bool CCliOptions::WantsDevice(uint8_t uchDeviceId) const {
    return bAttachAll || std::find(aAttachIds.begin(), aAttachIds.end(), uchDeviceId) != aAttachIds.end();
}

bool ParseCliOptions(int argc, char** argv, CCliOptions& options, std::string& strError) {
    bool bTlsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view value;
        uint64_t ullNumber = 0;
        if (arg == "--help" || arg == "-h") {
            options.bHelp = true;
        } else if (Value(arg, "--server=", value)) {
            CServerAddress address;
            if (!ParseServer(value, address)) {
                strError = "bad server: " + std::string(value);
                return false;
            }
            options.aServers.push_back(address);
        } else if (Value(arg, "--tls=", value)) {
            const std::optional<ETlsMode> eMode = ParseTlsMode(value);
            if (!eMode) {
                strError = "--tls takes off, on or required";
                return false;
            }
            options.eTlsMode = *eMode;
            bTlsGiven = true;
        } else if (Value(arg, "--trust=", value)) {
            options.strTrust = NormaliseFingerprint(value);
            if (options.strTrust.empty()) {
                strError = "bad fingerprint: " + std::string(value);
                return false;
            }
        } else if (arg == "--trust-first-use") {
            options.bTrustFirstUse = true;
        } else if (Value(arg, "--password=", value)) {
            // Stopped here: the field holds 19 characters, and a cut password is not the one typed.
            if (Utf8ToUtf16(value).size() > MAX_PASSWORD_CHARS) {
                strError = "the password is longer than 19 characters";
                return false;
            }
            options.bHavePassword = true;
            options.strPassword = std::string(value);
        } else if (arg == "--list") {
            options.bList = true;
        } else if (Value(arg, "--attach=", value)) {
            if (value == "all") {
                options.bAttachAll = true;
                continue;
            }
            while (!value.empty()) {
                const size_t nComma = value.find(',');
                if (!ParseNumber(value.substr(0, nComma), ullNumber) || ullNumber > 255) {
                    strError = "bad device id in --attach: " + std::string(value.substr(0, nComma));
                    return false;
                }
                options.aAttachIds.push_back(static_cast<uint8_t>(ullNumber));
                value = nComma == std::string_view::npos ? std::string_view() : value.substr(nComma + 1);
            }
            if (options.aAttachIds.empty()) {
                strError = "--attach needs all or a list of ids";
                return false;
            }
        } else if (Value(arg, "--wait=", value)) {
            if (!ParseNumber(value, ullNumber) || ullNumber > 65535) {
                strError = "bad port: " + std::string(value);
                return false;
            }
            options.bWait = true;
            options.nWaitPort = static_cast<int32_t>(ullNumber);
        } else if (arg == "--reconnect") {
            options.bReconnect = true;
        } else if (arg == "--auto") {
            options.bAuto = true;
        } else if (arg == "--simulate") {
            options.bSimulate = true;
        } else if (Value(arg, "--storage-bytes=", value)) {
            if (!ParseNumber(value, options.ullStorageBytes)) {
                strError = "bad byte count: " + std::string(value);
                return false;
            }
        } else if (Value(arg, "--storage-chunk=", value)) {
            if (!ParseNumber(value, ullNumber) || ullNumber == 0 || ullNumber % 512 != 0 || ullNumber > (16u << 20)) {
                strError = "bad chunk size: " + std::string(value);
                return false;
            }
            options.ulStorageChunk = static_cast<uint32_t>(ullNumber);
        } else if (Value(arg, "--storage-offset=", value)) {
            if (!ParseNumber(value, options.ullStorageOffset)) {
                strError = "bad byte offset: " + std::string(value);
                return false;
            }
        } else if (Value(arg, "--loopback-rounds=", value)) {
            if (!ParseNumber(value, ullNumber) || ullNumber > 1000000) {
                strError = "bad round count: " + std::string(value);
                return false;
            }
            options.ulLoopbackRounds = static_cast<uint32_t>(ullNumber);
        } else {
            strError = "unknown option: " + std::string(arg);
            return false;
        }
    }
    if (!bTlsGiven && (options.bTrustFirstUse || !options.strTrust.empty())) options.eTlsMode = ETlsMode::On;
    if (!options.bHelp && options.aServers.empty() && !options.bWait && !options.bAuto) {
        strError = "nothing to do: give --server, --wait or --auto";
        return false;
    }
    return true;
}

void ApplyTestTimings(CCliOptions& options) {
    ApplyEnvironmentMs("ORVEX_TEST_KEEPALIVE_MS", options.keepAlive.ulIntervalMs);
    ApplyEnvironmentMs("ORVEX_TEST_KEEPALIVE_WAIT_MS", options.keepAlive.ulResponseWaitMs);
    ApplyEnvironmentMs("ORVEX_TEST_RESPONSE_MS", options.ulResponseWaitMs);
    ApplyEnvironmentMs("ORVEX_TEST_TLS_ANSWER_MS", options.tls.ulAnswerMs);
    ApplyEnvironmentMs("ORVEX_TEST_TLS_HANDSHAKE_MS", options.tls.ulHandshakeMs);
    ApplyEnvironmentMs("ORVEX_TEST_RESUME_GRACE_MS", options.ulResumeGraceMs);
    ApplyEnvironmentMs("ORVEX_TEST_RECONNECT_MS", options.ulReconnectFirstMs);
}

}  // namespace orvex::cli
