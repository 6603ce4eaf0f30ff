// The senders of the resume packets.

#include <cstring>

#include "common/protocol/ByteOrder.h"
#include "common/protocol/Log.h"
#include "common/protocol/Protocol.h"

namespace orvex {

namespace {

void PutResumeHeader(uint8_t* pPacket, uint32_t ulSize, uint32_t ulType) {
    PutU32(pPacket + PACKET_OFS_SIZE, ulSize);
    PutU32(pPacket + PACKET_OFS_TYPE, ulType);
}

void PutToken(uint8_t* pField, const uint8_t* pToken) {
    if (pToken)
        std::memcpy(pField, pToken, SESSION_TOKEN_BYTES);
    else
        std::memset(pField, 0, SESSION_TOKEN_BYTES);
}

}  // namespace

bool CProtocol::SendSmallPacket(SOCKET s, uint32_t ulLevel, const char* pszName, const uint8_t* pPacket,
                                uint32_t ulLength) {
    LogMessage(ulLevel, "CProtocol::Send Sending %s..", pszName);
    if (!WritePacket(s, pPacket, ulLength)) {
        LogMessage(0x13, "CProtocol::Send Sending %s Failed!", pszName);
        return false;
    }
    return true;
}

bool CProtocol::SendResumeHello(SOCKET s) {
    uint8_t aPacket[RESUME_HELLO_SIZE];
    PutResumeHeader(aPacket, RESUME_HELLO_SIZE, PType_ResumeHello);
    PutU32(aPacket + RESUME_HELLO_OFS_VERSION, RESUME_VERSION);
    return SendSmallPacket(s, 0x15, "RESUME_HELLO", aPacket, sizeof aPacket);
}

bool CProtocol::SendResumeHelloResp(SOCKET s, uint32_t ulVersion, uint32_t ulGraceMs) {
    uint8_t aPacket[RESUME_HELLO_RESP_SIZE];
    PutResumeHeader(aPacket, RESUME_HELLO_RESP_SIZE, PType_ResumeHelloResp);
    PutU32(aPacket + RESUME_HELLO_RESP_OFS_VERSION, ulVersion);
    PutU32(aPacket + RESUME_HELLO_RESP_OFS_GRACE_MS, ulGraceMs);
    return SendSmallPacket(s, 0x15, "RESUME_HELLO_RESP", aPacket, sizeof aPacket);
}

bool CProtocol::SendSessionToken(SOCKET s, uint8_t uchDeviceId, const uint8_t* pToken) {
    uint8_t aPacket[SESSION_TOKEN_SIZE];
    PutResumeHeader(aPacket, SESSION_TOKEN_SIZE, PType_SessionToken);
    PutU8(aPacket + SESSION_TOKEN_OFS_DEVICE_ID, uchDeviceId);
    PutToken(aPacket + SESSION_TOKEN_OFS_TOKEN, pToken);
    return SendSmallPacket(s, 0x15, "SESSION_TOKEN", aPacket, sizeof aPacket);
}

bool CProtocol::SendResumeRequest(SOCKET s, uint8_t uchDeviceId, const uint8_t* pToken, uint64_t ullReceived,
                                  uint64_t ullSent) {
    uint8_t aPacket[RESUME_REQ_SIZE];
    PutResumeHeader(aPacket, RESUME_REQ_SIZE, PType_ResumeReq);
    PutU8(aPacket + RESUME_REQ_OFS_DEVICE_ID, uchDeviceId);
    PutToken(aPacket + RESUME_REQ_OFS_TOKEN, pToken);
    PutU64(aPacket + RESUME_REQ_OFS_RECEIVED, ullReceived);
    PutU64(aPacket + RESUME_REQ_OFS_SENT, ullSent);
    return SendSmallPacket(s, 0x15, "RESUME_REQ", aPacket, sizeof aPacket);
}

bool CProtocol::SendResumeResp(SOCKET s, uint8_t uchDeviceId, uint8_t uchStatus, uint64_t ullReceived,
                               const uint8_t* pToken) {
    uint8_t aPacket[RESUME_RESP_SIZE];
    PutResumeHeader(aPacket, RESUME_RESP_SIZE, PType_ResumeResp);
    PutU8(aPacket + RESUME_RESP_OFS_DEVICE_ID, uchDeviceId);
    PutU8(aPacket + RESUME_RESP_OFS_STATUS, uchStatus);
    const bool bResumed = uchStatus == ResumeStatus_Resumed;
    PutU64(aPacket + RESUME_RESP_OFS_RECEIVED, bResumed ? ullReceived : 0);
    PutToken(aPacket + RESUME_RESP_OFS_TOKEN, bResumed ? pToken : nullptr);
    return SendSmallPacket(s, 0x15, "RESUME_RESP", aPacket, sizeof aPacket);
}

bool CProtocol::SendSessionAck(SOCKET s, uint8_t uchDeviceId, uint64_t ullReceived) {
    uint8_t aPacket[SESSION_ACK_SIZE];
    PutResumeHeader(aPacket, SESSION_ACK_SIZE, PType_SessionAck);
    PutU8(aPacket + SESSION_ACK_OFS_DEVICE_ID, uchDeviceId);
    PutU64(aPacket + SESSION_ACK_OFS_RECEIVED, ullReceived);
    // Sent along with a transfer's packets: kept out of the file like theirs.
    return SendSmallPacket(s, 0x14, "SESSION_ACK", aPacket, sizeof aPacket);
}

}  // namespace orvex
