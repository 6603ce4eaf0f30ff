#pragma once
// The connect-when-available list: devices (by instance ID) another client
// holds that the user wants attached as soon as they are freed. In memory
// only, empty at every start. Owner's thread only.

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class CPendingConnectList {
public:
    bool IsConnectWhenAvailable(std::string_view strInstanceId) const;
    // Removes the entry (the others keep their order) and returns 1, or
    // appends one and returns 0.
    int ToggleConnectWhenAvailable(std::string_view strInstanceId);
    // The wish is fulfilled: removes the entry if it is there.
    void Remove(std::string_view strInstanceId);
    const std::vector<std::string>& Entries() const { return m_aPendingConnect; }

private:
    std::vector<std::string> m_aPendingConnect;
};

}  // namespace orvex
