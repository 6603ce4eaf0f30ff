#pragma once
// The driver store as the backends keep it: copies of INF files, told apart
// by their content and named "oem<N>.inf". Thread-safe; never calls out.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {

// The whole file; false when it cannot be read (an INF that is not there).
bool ReadInfFile(const std::string& strPath, std::string& strContent);

class CDriverStore {
public:
    explicit CDriverStore(uint32_t ulFirstNumber = 1) : m_ulNextNumber(ulFirstNumber) {}

    // IDeviceTree::CopyInfToStore and DeleteInfFromStore, with their results.
    uint32_t Copy(const std::string& strInfPath, std::string& strStoredName);
    uint32_t Delete(const std::string& strStoredName);

    std::vector<std::string> Names() const;
    bool Empty() const;

private:
    struct CStoredInf {
        std::string strName;
        std::string strContent;
    };

    mutable std::mutex m_mutex;
    std::vector<CStoredInf> m_vecStore;
    uint32_t m_ulNextNumber;
};

}  // namespace orvex
