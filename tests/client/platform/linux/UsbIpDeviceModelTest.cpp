/*
 * Checks when CUsbIpDeviceModel::OffersOnlyUas reports a storage device that has no bulk-only
 * setting to fall back on. Configuration turns each table row into descriptor bytes,
 * StoreConfiguration loads them into a fresh model, and the model's verdict is compared with the
 * row's.
 */
#include "client/platform/linux/UsbIpDeviceModel.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/devices/UsbDescriptors.h"

namespace orvex {
namespace {

constexpr uint8_t kStorage = 0x08, kScsi = 0x06, kBulkOnly = 0x50, kUas = 0x62;

// One configuration: (interface, alternate, class, protocol) per setting, two bulk endpoints each.
std::vector<uint8_t> Configuration(uint8_t uchValue, const std::vector<std::array<uint8_t, 4>>& aSettings) {
    sim::CConfigurationBuilder builder(uchValue, 0x80, 50);
    for (const auto& s : aSettings) {
        builder.Interface(s[0], s[1], 2, s[2], kScsi, s[3]);
        builder.Endpoint(0x81, 0x02, 512, 0).Endpoint(0x02, 0x02, 512, 0);
    }
    return builder.Build();
}

TEST(UsbIpDeviceModel, TellsAStorageDeviceThatOffersOnlyUasFromOneThatCanFallBack) {
    // The outer list holds configurations, the inner one the settings of each. A single bulk-only
    // storage setting makes the answer false, even in another configuration, and protocol 0x62
    // counts only under the storage class.
    struct Case {
        std::string strName;
        std::vector<std::vector<std::array<uint8_t, 4>>> aConfigurations;
        bool bUasOnly;
    } aCases[] = {
        {"no configuration stored", {}, false},
        {"UAS only", {{{0, 0, kStorage, kUas}}}, true},
        {"bulk-only at 0, UAS at 1", {{{0, 0, kStorage, kBulkOnly}, {0, 1, kStorage, kUas}}}, false},
        {"UAS at 0, bulk-only at 1", {{{0, 0, kStorage, kUas}, {0, 1, kStorage, kBulkOnly}}}, false},
        {"bulk-only only", {{{0, 0, kStorage, kBulkOnly}}}, false},
        {"a vendor interface with protocol 0x62", {{{0, 0, 0xFF, kUas}}}, false},
        {"UAS only beside another function", {{{0, 0, 0x03, 0x01}, {1, 0, kStorage, kUas}}}, true},
        {"a second configuration with bulk-only", {{{0, 0, kStorage, kUas}}, {{0, 0, kStorage, kBulkOnly}}}, false},
        {"UAS only in both configurations", {{{0, 0, kStorage, kUas}}, {{0, 0, kStorage, kUas}}}, true},
    };
    for (const Case& c : aCases) {
        CUsbIpDeviceModel model;
        uint8_t uchValue = 1;
        for (const auto& aSettings : c.aConfigurations) {
            // The values run 1, 2 and so on within a case, because value 0 in SET_CONFIGURATION
            // means unconfigured.
            const std::vector<uint8_t> aConfig = Configuration(uchValue++, aSettings);
            ASSERT_TRUE(model.StoreConfiguration(aConfig.data(), static_cast<uint32_t>(aConfig.size()))) << c.strName;
        }
        // For the first row the loop above stores nothing, and the answer must then be false.
        EXPECT_EQ(model.OffersOnlyUas(), c.bUasOnly) << c.strName;
    }
}

}  // namespace
}  // namespace orvex
