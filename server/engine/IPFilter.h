#pragma once
// The IP filter: the mode and the two address lists that admit or refuse a
// new connection by its peer's address, with their profile form. The server
// framework owns one object for the program's life; the settings page edits
// this very object, so a change applies to the next accepted connection.
//
// Every method may be called from any thread: the mode and both lists are
// guarded by the object's lock, held for each whole test, change, load and
// save. Load and save block for the profile's file I/O.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/Profile.h"
#include "common/protocol/NetworkManager.h"

namespace orvex {

enum IPFilterMode : int32_t {
    IPFILTER_DISABLED = 0,
    IPFILTER_BLOCK = 1,       // refuse the addresses of m_blockedList
    IPFILTER_ALLOW_ONLY = 2,  // admit only the addresses of m_allowedList
};

class CIPFilterPropertyPage {
public:
    explicit CIPFilterPropertyPage(CProfile& profile) : m_profile(profile) {}
    CIPFilterPropertyPage(const CIPFilterPropertyPage&) = delete;
    CIPFilterPropertyPage& operator=(const CIPFilterPropertyPage&) = delete;

    // Mode from "IPFilter"/"IP FIlter Status" (default 0); each list from its
    // byte block when that is present and not empty, else the list stays.
    void LoadIPFilter();
    // Writes the mode and both lists, whatever the mode.
    void SaveIPFilter();
    // The admission test for an accepted connection; refused when the mode
    // filters and the peer's address cannot be read.
    bool IsConnectionAllowed(SOCKET connection);
    // The matching rule for an address as GetPeerAddress writes it. Entries
    // and address are compared as addresses, whatever form each was written
    // in (an IPv4 entry matches that address arriving mapped into IPv6);
    // entries that are no address are compared as text.
    bool IsAddressAllowed(std::u16string_view strAddress);

    int32_t GetFilterMode();
    void SetFilterMode(int32_t nMode);
    std::vector<std::u16string> GetBlockedList();
    std::vector<std::u16string> GetAllowedList();
    void SetBlockedList(std::vector<std::u16string> list);
    void SetAllowedList(std::vector<std::u16string> list);

    // The list block format: UTF-16LE, each entry followed by '=', then one NUL.
    // IPv6 entries are kept in it as their text like IPv4 ones ('=' never
    // appears in an address), so older readers load every entry unchanged.
    static std::vector<uint8_t> BuildListBlock(const std::vector<std::u16string>& list);
    // Entries of a block: the text runs up to the first NUL or the block's end;
    // a run closed by '=' is an entry when not empty, a last run without '=' is dropped.
    static std::vector<std::u16string> ParseListBlock(const std::vector<uint8_t>& vecBlock);

private:
    bool IsAddressAllowedLocked(std::u16string_view strAddress) const;

    CProfile& m_profile;
    std::mutex m_lock;  // guards the three members below
    int32_t m_nFilterMode = IPFILTER_DISABLED;
    std::vector<std::u16string> m_blockedList;
    std::vector<std::u16string> m_allowedList;
};

}  // namespace orvex
