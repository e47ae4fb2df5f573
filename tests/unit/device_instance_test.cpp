// Windows's instance IDs read as the adapters they name: the same adapter
// gives the same key wherever it is plugged in when it has a serial number,
// and a made-up last part is never taken for one.

#include <gtest/gtest.h>

#include "platform/port/device_instance.h"

namespace padload {
namespace {

struct InstanceCase {
  const char* instanceId;
  const char* key;
  const char* description;
};

TEST(DeviceInstance, InstanceIdsReadAsTheirAdapters) {
  const InstanceCase cases[] = {
      {"USB\\VID_0403&PID_6001\\A50285BI", "usb 0403:6001 serial A50285BI", "USB 0403:6001, serial number A50285BI"},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "usb 0403:6001 serial A50285BIA",
       "USB 0403:6001, serial number A50285BIA"},
      {"USB\\VID_067B&PID_2303\\5&2A1B3C4&0&2", "usb 067b:2303 at 5&2A1B3C4&0&2",
       "USB 067b:2303 without serial number (5&2A1B3C4&0&2)"},
      {"USB\\VID_10C4&PID_EA70&MI_01\\6&1F2E3D&0&0001", "usb 10c4:ea70 at 6&1F2E3D&0&0001 interface 01",
       "USB 10c4:ea70 without serial number (6&1F2E3D&0&0001) interface 01"},
      {"ACPI\\PNP0501\\1", "device ACPI\\PNP0501\\1", "device ACPI\\PNP0501\\1"},
      {"USB\\VID_04X3&PID_6001\\A5", "device USB\\VID_04X3&PID_6001\\A5", "device USB\\VID_04X3&PID_6001\\A5"},
      {"FTDIBUS\\VID_0403+PID_6001\\0000", "device FTDIBUS\\VID_0403+PID_6001\\0000",
       "device FTDIBUS\\VID_0403+PID_6001\\0000"},
      {"", "device ", "device "},
  };
  for (const InstanceCase& c : cases) {
    const DeviceIdentity identity = identityOfInstanceId(c.instanceId);
    EXPECT_EQ(identity.key, c.key) << c.instanceId;
    EXPECT_EQ(identity.description, c.description) << c.instanceId;
  }
}

TEST(DeviceInstance, TheSameAdapterOnAnotherSocketIsTheSameDevice) {
  // Windows names an adapter with a serial number by it wherever it is
  // plugged in; one without gets a new made-up part on another socket.
  EXPECT_TRUE(isSameDevice(identityOfInstanceId("USB\\VID_0403&PID_6001\\A50285BI"),
                           identityOfInstanceId("usb\\vid_0403&pid_6001\\A50285BI")));
  EXPECT_FALSE(isSameDevice(identityOfInstanceId("USB\\VID_0403&PID_6001\\A50285BI"),
                            identityOfInstanceId("USB\\VID_0403&PID_6001\\A50285BJ")));
  EXPECT_FALSE(isSameDevice(identityOfInstanceId("USB\\VID_067B&PID_2303\\5&2A1B3C4&0&2"),
                            identityOfInstanceId("USB\\VID_067B&PID_2303\\5&2A1B3C4&0&3")));
}

}  // namespace
}  // namespace padload
