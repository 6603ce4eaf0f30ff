#include "client/engine/ServerTrust.h"

#include "common/protocol/TlsSession.h"

namespace orvex {

std::string CProfileServerTrust::PinnedFingerprint(std::string_view strServer) {
    // A hand-edited pin is read in any of the forms a user may type.
    return NormaliseFingerprint(m_profile.GetString(PROFILE_SECTION_TRUSTED_SERVERS, strServer));
}

bool CProfileServerTrust::TrustNewServer(std::string_view strServer, const std::string& strFingerprint) {
    if (!m_pfnAsk || !m_pfnAsk(strServer, strFingerprint)) return false;
    m_profile.WriteString(PROFILE_SECTION_TRUSTED_SERVERS, strServer, strFingerprint);
    return true;
}

}  // namespace orvex
