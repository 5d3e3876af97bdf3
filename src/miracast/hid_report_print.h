#pragma once

// A HID report descriptor as readable lines in the log, with the item
// names of the USB HID standard and the usage names of the HID Usage
// Tables. A debugging aid: nothing in the box calls it. The flag and unit
// texts are built in static buffers, so it is not reentrant.

#include <cstdint>

// Logs "Report Item Parse:" and one line per short item, indented by
// collection; stops with "out of buffer." at an item that claims more data
// bytes than remain.
void ri_Parse(const uint8_t* desc, uint16_t length);

// Item printers: the text of one item (its tag and data), without the
// indentation and line end.
const char* ri_MainItem(uint8_t tag, uint32_t data, uint8_t prefix);
const char* ri_GlobalItem(uint8_t tag, uint32_t data, int size, uint8_t prefix);
const char* ri_LocalItem(uint8_t tag, uint32_t data, int size, uint8_t prefix);
// The data flags of an Input (main tag 8), Output or Feature item.
const char* ri_dataType(uint8_t tag, uint32_t data);
const char* ri_ColletionType(uint32_t type);
const char* ri_Exponent(uint32_t data);
const char* ri_Unit(uint32_t data);

// Usage pages and usages.
const char* ri_UsagePage(uint32_t page);
const char* ri_Usage(uint32_t page, uint32_t usage);
const char* ri_GenericDesktop(uint32_t usage);
const char* ri_SimulationControls(uint32_t usage);
const char* ri_VRControls(uint32_t usage);
const char* ri_SportControls(uint32_t usage);
const char* ri_GameControls(uint32_t usage);
const char* ri_GenericDeviceControls(uint32_t usage);
const char* ri_KeyboardOrKeypad(uint32_t usage);
const char* ri_LEDs(uint32_t usage);
const char* ri_Button(uint32_t usage);
const char* ri_Ordinal(uint32_t usage);
const char* ri_Telephony(uint32_t usage);
const char* ri_Consumer(uint32_t usage);
const char* ri_Digitizer(uint32_t usage);
const char* ri_Haptics(uint32_t usage);
const char* ri_PIDPage(uint32_t usage);
const char* ri_Unicode(uint32_t usage);
const char* ri_SoCPage(uint32_t usage);
const char* ri_EyeHeadTrackersPage(uint32_t usage);
const char* ri_AlphanumericDisplay(uint32_t usage);
const char* ri_SensorsPage(uint32_t usage);
const char* ri_MedicalInstruments(uint32_t usage);
const char* ri_BrailleDisplayPage(uint32_t usage);
const char* ri_LightingIlluminationPage(uint32_t usage);
const char* ri_Monitor(uint32_t usage);
const char* ri_MonitorEnumeratedPage(uint32_t usage);
const char* ri_VESAVirtualControlsPage(uint32_t usage);
const char* ri_Power(uint32_t usage);
const char* ri_BatterySystemPage(uint32_t usage);
const char* ri_BarCodeScanner(uint32_t usage);
const char* ri_Scale(uint32_t usage);
const char* ri_MSRDevices(uint32_t usage);
const char* ri_CameraControl(uint32_t usage);
const char* ri_Arcade(uint32_t usage);
const char* ri_GamingDevicePage(uint32_t usage);
const char* ri_FIDOAlliancePage(uint32_t usage);
const char* ri_Vendordefined(uint32_t usage);
