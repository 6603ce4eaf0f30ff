#pragma once
// The runtime record of the devices this run holds (taken from their kernel
// drivers), so that the next run can give back what a crashed or killed run
// left driverless. One line per device, tab-separated:
//   BUSID  SYSPATH  SERIAL  VID:PID
// Replaced atomically (temporary file, fsync, rename) on every change.

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct HeldRecordEntry {
    std::string strBusId;
    std::string strSysPath;
    std::string strSerial;
    uint16_t usVendorId = 0;
    uint16_t usProductId = 0;
    bool operator==(const HeldRecordEntry&) const = default;
};

class CHeldRecord {
public:
    // strDirectory is created when the record is first written.
    explicit CHeldRecord(std::string strDirectory);

    const std::string& FilePath() const { return m_strFile; }
    // The entries of the file; none when it is missing. Lines that do not
    // parse are skipped.
    std::vector<HeldRecordEntry> Read() const;
    // Replaces the file's content; false (errno set) when it cannot.
    bool Write(const std::vector<HeldRecordEntry>& vecEntries) const;

private:
    std::string m_strDirectory;
    std::string m_strFile;
};

}  // namespace orvex
