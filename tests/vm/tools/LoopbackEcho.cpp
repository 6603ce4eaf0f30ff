// orvex-loopback-echo VID:PID BYTES -- opens a vendor loopback device through
// usbfs (libusb), sends BYTES of a pattern on its bulk OUT endpoint and checks
// they come back on bulk IN. Prints "echo ok BYTES" and exits 0 on success.

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Runs one echo round trip over a USB device's bulk endpoints and reports the result through the
// exit status. main opens the device by its IDs, has FindBulkPair pick an interface and its two
// endpoint addresses, and claims that interface before any transfer. The whole pattern is sent
// before the first read, so the device must hold it until then. Bad usage exits with 2, while
// failures reported through Fail and mismatched data exit with 1.
int Fail(const char* pszWhat, int nError) {
    std::fprintf(stderr, "orvex-loopback-echo: %s: %s\n", pszWhat, libusb_error_name(nError));
    return 1;
}

// Takes the first interface whose alternate setting 0 has bulk endpoints in both directions. The
// outputs are meaningful only when it returns true.
bool FindBulkPair(libusb_device* pDevice, uint8_t* puchOut, uint8_t* puchIn, int* pnInterface) {
    libusb_config_descriptor* pConfig = nullptr;
    if (libusb_get_active_config_descriptor(pDevice, &pConfig) != 0) return false;
    bool bFound = false;
    for (int i = 0; i < pConfig->bNumInterfaces && !bFound; ++i) {
        // Both addresses are cleared for each interface, so a pair is never assembled from two
        // different ones.
        const libusb_interface_descriptor& setting = pConfig->interface[i].altsetting[0];
        *puchOut = *puchIn = 0;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = setting.endpoint[e];
            // The low two bits hold the transfer type; bit 7 of the address gives the direction,
            // so 0x81 is IN and 0x02 is OUT.
            if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            (ep.bEndpointAddress & 0x80 ? *puchIn : *puchOut) = ep.bEndpointAddress;
        }
        // Zero can mean "not found" because endpoint 0 is reserved for control transfers.
        if (*puchOut && *puchIn) {
            *pnInterface = setting.bInterfaceNumber;
            bFound = true;
        }
    }
    libusb_free_config_descriptor(pConfig);
    return bFound;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned uVid = 0, uPid = 0;
    if (argc != 3 || std::sscanf(argv[1], "%x:%x", &uVid, &uPid) != 2) {
        std::fprintf(stderr, "usage: orvex-loopback-echo VID:PID BYTES\n");
        return 2;
    }
    const int nBytes = std::atoi(argv[2]);
    libusb_context* pContext = nullptr;
    if (int n = libusb_init(&pContext)) return Fail("init", n);
    libusb_device_handle* pHandle = libusb_open_device_with_vid_pid(pContext, static_cast<uint16_t>(uVid),
                                                                    static_cast<uint16_t>(uPid));
    if (!pHandle) return Fail("open", LIBUSB_ERROR_NOT_FOUND);
    uint8_t uchOut = 0, uchIn = 0;
    int nInterface = 0;
    if (!FindBulkPair(libusb_get_device(pHandle), &uchOut, &uchIn, &nInterface))
        return Fail("no bulk endpoint pair", LIBUSB_ERROR_NOT_FOUND);
    if (int n = libusb_claim_interface(pHandle, nInterface)) return Fail("claim", n);

    std::vector<unsigned char> aOut(static_cast<size_t>(nBytes)), aIn(static_cast<size_t>(nBytes));
    // The i / 251 term stops the pattern repeating every 256 bytes: index 0 gives 0, but index 256
    // gives 1793 & 0xFF = 1.
    for (int i = 0; i < nBytes; ++i) aOut[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
    int nDone = 0;
    // A short write without a libusb error is reported as LIBUSB_ERROR_IO.
    if (int n = libusb_bulk_transfer(pHandle, uchOut, aOut.data(), nBytes, &nDone, 5000); n || nDone != nBytes)
        return Fail("bulk out", n ? n : LIBUSB_ERROR_IO);
    int nGot = 0;
    // A bulk read may end early on a short packet, so chunks are appended at nGot until nBytes
    // have arrived.
    while (nGot < nBytes) {
        int nChunk = 0;
        if (int n = libusb_bulk_transfer(pHandle, uchIn, aIn.data() + nGot, nBytes - nGot, &nChunk, 5000))
            return Fail("bulk in", n);
        nGot += nChunk;
    }
    if (aIn != aOut) {
        std::fprintf(stderr, "orvex-loopback-echo: echoed bytes differ\n");
        return 1;
    }
    std::printf("echo ok %d\n", nBytes);
    libusb_release_interface(pHandle, nInterface);
    libusb_close(pHandle);
    libusb_exit(pContext);
    return 0;
}
