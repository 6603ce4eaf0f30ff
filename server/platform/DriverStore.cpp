/*
 * Keeps copies of INF files in memory, compared by their full content and looked up by generated
 * name. Copy reads the file before taking the mutex, so slow file access does not hold up other
 * callers.
 */
#include "server/platform/DriverStore.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "server/platform/PlatformErrors.h"

namespace orvex {

bool ReadInfFile(const std::string& strPath, std::string& strContent) {
    std::ifstream file(strPath, std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return false;
    strContent = content.str();
    return true;
}

uint32_t CDriverStore::Copy(const std::string& strInfPath, std::string& strStoredName) {
    if (strInfPath.empty()) return ERROR_INVALID_PARAMETER;
    std::string strContent;
    if (!ReadInfFile(strInfPath, strContent)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(m_mutex);
    for (const CStoredInf& stored : m_vecStore) {
        // The same content under another path counts as the same INF, and the caller gets the
        // existing copy's name.
        if (stored.strContent != strContent) continue;
        strStoredName = stored.strName;
        return ERROR_FILE_EXISTS;
    }
    // Numbers only go up, so deleting a copy does not free its name: starting from 1, after
    // oem1.inf and oem2.inf, deleting the first and copying it again gives oem3.inf.
    strStoredName = "oem" + std::to_string(m_ulNextNumber++) + ".inf";
    m_vecStore.push_back({strStoredName, std::move(strContent)});
    return ERROR_SUCCESS;
}

uint32_t CDriverStore::Delete(const std::string& strStoredName) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_vecStore.begin(), m_vecStore.end(),
                                 [&](const CStoredInf& stored) { return stored.strName == strStoredName; });
    if (it == m_vecStore.end()) return ERROR_FILE_NOT_FOUND;
    m_vecStore.erase(it);
    return ERROR_SUCCESS;
}

std::vector<std::string> CDriverStore::Names() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> vecNames;
    for (const CStoredInf& stored : m_vecStore) vecNames.push_back(stored.strName);
    return vecNames;
}

bool CDriverStore::Empty() const {
    std::lock_guard lock(m_mutex);
    return m_vecStore.empty();
}

}  // namespace orvex
