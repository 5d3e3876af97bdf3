// The names of the HID Usage Tables: the usage pages and, for each page,
// its usages (the ones a device is likely to report; any other is
// "Unknown").
#include <cstdio>
#include <cstdint>

#include "log/Logging.h"
#include "miracast/hid_report_print.h"

namespace {

// A table row pairing a page or usage number with its display name. The names are string literals,
// so any pointer a table lookup returns stays valid for the whole run. Text built by numbered or
// by the keyboard buffer does not last that long.
struct Name {
    // Matched by exact equality with the caller's whole 32-bit value, so a value with extra high
    // bits set, such as 0x00010030, does not match the row 0x30.
    uint32_t id;
    const char* name;
};

// Walks the rows in array order and returns the name of the first row whose id equals the value,
// or nullptr if none does. Row order therefore never decides whether an id is found, only which
// row wins if an id appears twice. N is deduced from the array, so the whole table is always
// searched.
template <size_t N>
const char* find_or_null(const Name (&table)[N], uint32_t id)
{
    for (const Name& n : table)
        if (n.id == id) return n.name;
    return nullptr;
}

// The same lookup, but a miss returns "Unknown" instead of null, so every page printer built on it
// always returns printable text. For example, find(kCamera, 0x21) gives "Camera Shutter" and
// find(kCamera, 0x01) gives "Unknown".
template <size_t N>
const char* find(const Name (&table)[N], uint32_t id)
{
    const char* name = find_or_null(table, id);
    return name ? name : "Unknown";
}

// A name made from a number ("Button 3"); kept until the next call.
const char* numbered(const char* format, uint32_t n)
{
    // A single buffer shared by every caller of numbered: ri_Button, ri_Ordinal, ri_Unicode,
    // ri_MonitorEnumeratedPage, ri_Vendordefined and the F-key branches of ri_KeyboardOrKeypad.
    // Two results held at once point to the same text, the one written last, and calls from two
    // threads race on it.
    static char name[48];
    // The format must consume exactly one unsigned argument (%u, %x or %X). snprintf cuts the text
    // at 47 characters and always adds the terminator.
    snprintf(name, sizeof name, format, n);
    return name;
}

// Maps page numbers to page names for ri_UsagePage. Only these exact numbers have names. The
// vendor range appears as 0xFF00 alone, so 0xFF01 is unknown here even though ri_Usage treats it
// as a vendor page. Pages 0x80 and 0x81 share the name "Monitor", but ri_Usage sends them to
// different printers.
const Name kPages[] = {
    {0x01, "Generic Desktop"}, {0x02, "Simulation"}, {0x03, "VR Controls"}, {0x04, "Sport Controls"},
    {0x05, "Game Controls"}, {0x06, "Generic Device"}, {0x07, "Keyboard"}, {0x08, "LEDs"}, {0x09, "Buttons"},
    {0x0A, "Ordinal"}, {0x0B, "Telephony"}, {0x0C, "Consumer"}, {0x0D, "Digitizer"}, {0x0E, "Haptics"},
    {0x0F, "PID Page"}, {0x10, "Unicode"}, {0x11, "SoC"}, {0x12, "Eye Head Trackers"}, {0x14, "Alphanumeric Display"},
    {0x20, "Sensors"}, {0x40, "Medical Instruments"}, {0x41, "Braille Display"}, {0x59, "Lighting Illumination"},
    {0x80, "Monitor"}, {0x81, "Monitor"}, {0x82, "VESA"}, {0x84, "Power"}, {0x85, "Battery"},
    {0x8C, "Bar Code Scanner"}, {0x8D, "Scale"}, {0x8E, "MSR Device"}, {0x90, "Camera"}, {0x91, "Arcade"},
    {0x92, "Gaming Device"}, {0xF1D0, "FIDO Alliance"}, {0xFF00, "Vendor Defined"},
};

// Usages of page 0x01, read through ri_GenericDesktop. Gaps between rows, such as 0x03 or 0x14 to
// 0x2F, come back as "Unknown".
const Name kGenericDesktop[] = {
    {0x00, "Undefined"}, {0x01, "Pointer"}, {0x02, "Mouse"}, {0x04, "Joystick"}, {0x05, "Gamepad"},
    {0x06, "Keyboard"}, {0x07, "Keypad"}, {0x08, "Multi-axis Controller"}, {0x09, "Tablet PC System Controls"},
    {0x0A, "Water Cooling Device"}, {0x0B, "Computer Chassis Device"}, {0x0C, "Wireless Radio Controls"},
    {0x0D, "Portable Device Control"}, {0x0E, "System Multi-Axis Controller"}, {0x0F, "Spatial Controller"},
    {0x10, "Assistive Control"}, {0x11, "Device Dock"}, {0x12, "Dockable Device"},
    {0x13, "Call State Management Control"}, {0x30, "X"}, {0x31, "Y"}, {0x32, "Z"}, {0x33, "Rx"}, {0x34, "Ry"},
    {0x35, "Rz"}, {0x36, "Slider"}, {0x37, "Dial"}, {0x38, "Wheel"}, {0x39, "Hat Switch"}, {0x3A, "Counted Buffer"},
    {0x3B, "Byte Count"}, {0x3C, "Motion Wakeup"}, {0x3D, "Start"}, {0x3E, "Select"}, {0x40, "Vx"}, {0x41, "Vy"},
    {0x42, "Vz"}, {0x43, "Vbrx"}, {0x44, "Vbry"}, {0x45, "Vbrz"}, {0x46, "Vno"}, {0x47, "Feature Notification"},
    {0x48, "Resolution Multiplier"}, {0x49, "Qx"}, {0x4A, "Qy"}, {0x4B, "Qz"}, {0x4C, "Qw"},
    {0x80, "System Control"}, {0x81, "System Power Down"}, {0x82, "System Sleep"}, {0x83, "System Wake Up"},
    {0x84, "System Context Menu"}, {0x85, "System Main Menu"}, {0x86, "System App Menu"},
    {0x87, "System Menu Help"}, {0x88, "System Menu Exit"}, {0x89, "System Menu Select"},
    {0x8A, "System Menu Right"}, {0x8B, "System Menu Left"}, {0x8C, "System Menu Up"}, {0x8D, "System Menu Down"},
    {0x8E, "System Cold Restart"}, {0x8F, "System Warm Restart"}, {0x90, "D-pad Up"}, {0x91, "D-pad Down"},
    {0x92, "D-pad Right"}, {0x93, "D-pad Left"}, {0xA0, "System Dock"}, {0xA1, "System Undock"},
    {0xA2, "System Setup"}, {0xA3, "System Break"}, {0xA4, "System Debugger Break"}, {0xA5, "Application Break"},
    {0xA6, "Application Debugger Break"}, {0xA7, "System Speaker Mute"}, {0xA8, "System Hibernate"},
    {0xB0, "System Display Invert"}, {0xB1, "System Display Internal"}, {0xB2, "System Display External"},
    {0xB3, "System Display Both"}, {0xB4, "System Display Dual"}, {0xB5, "System Display Toggle Int/Ext"},
    {0xB6, "System Display Swap Primary/Secondary"}, {0xB7, "System Display LCD Autoscale"},
};

// Usages of page 0x02. Numbers between the device rows (up to 0x0C), the control rows (0x20 to
// 0x25) and the axis rows (0xB0 to 0xD0) print "Unknown".
const Name kSimulation[] = {
    {0x01, "Flight Simulation Device"}, {0x02, "Automobile Simulation Device"}, {0x03, "Tank Simulation Device"},
    {0x04, "Spaceship Simulation Device"}, {0x05, "Submarine Simulation Device"},
    {0x06, "Sailing Simulation Device"}, {0x07, "Motorcycle Simulation Device"},
    {0x08, "Sports Simulation Device"}, {0x09, "Airplane Simulation Device"},
    {0x0A, "Helicopter Simulation Device"}, {0x0B, "Magic Carpet Simulation Device"},
    {0x0C, "Bicycle Simulation Device"}, {0x20, "Flight Control Stick"}, {0x21, "Flight Stick"},
    {0x22, "Cyclic Control"}, {0x23, "Cyclic Trim"}, {0x24, "Flight Yoke"}, {0x25, "Track Control"},
    {0xB0, "Aileron"}, {0xB1, "Aileron Trim"}, {0xB2, "Anti-Torque Control"}, {0xB3, "Autopilot Enable"},
    {0xB4, "Chaff Release"}, {0xB5, "Collective Control"}, {0xB6, "Dive Brake"},
    {0xB7, "Electronic Countermeasures"}, {0xB8, "Elevator"}, {0xB9, "Elevator Trim"}, {0xBA, "Rudder"},
    {0xBB, "Throttle"}, {0xBC, "Flight Communications"}, {0xBD, "Flare Release"}, {0xBE, "Landing Gear"},
    {0xBF, "Toe Brake"}, {0xC0, "Trigger"}, {0xC1, "Weapons Arm"}, {0xC2, "Weapons Select"}, {0xC3, "Wing Flaps"},
    {0xC4, "Accelerator"}, {0xC5, "Brake"}, {0xC6, "Clutch"}, {0xC7, "Shifter"}, {0xC8, "Steering"},
    {0xC9, "Turret Direction"}, {0xCA, "Barrel Elevation"}, {0xCB, "Dive Plane"}, {0xCC, "Ballast"},
    {0xCD, "Bicycle Crank"}, {0xCE, "Handle Bars"}, {0xCF, "Front Brake"}, {0xD0, "Rear Brake"},
};

const Name kVR[] = {
    {0x01, "Belt"}, {0x02, "Body Suit"}, {0x03, "Flexor"}, {0x04, "Glove"}, {0x05, "Head Tracker"},
    {0x06, "Head Mounted Display"}, {0x07, "Hand Tracker"}, {0x08, "Oculometer"}, {0x09, "Vest"},
    {0x0A, "Animatronic Device"}, {0x20, "Stereo Enable"}, {0x21, "Display Enable"},
};

const Name kSport[] = {
    {0x01, "Baseball Bat"}, {0x02, "Golf Club"}, {0x03, "Rowing Machine"}, {0x04, "Treadmill"}, {0x30, "Oar"},
    {0x31, "Slope"}, {0x32, "Rate"}, {0x33, "Stick Speed"}, {0x34, "Stick Face Angle"},
    {0x35, "Stick Heel/Toe"}, {0x36, "Stick Follow Through"}, {0x37, "Stick Tempo"}, {0x38, "Stick Type"},
    {0x39, "Stick Height"}, {0x50, "Putter"},
};

// Usages of page 0x05. 0x38 has no row, so it prints "Unknown" even though it falls between 0x37
// and 0x39.
const Name kGame[] = {
    {0x01, "3D Game Controller"}, {0x02, "Pinball Device"}, {0x03, "Gun Device"}, {0x20, "Point of View"},
    {0x21, "Turn Right/Left"}, {0x22, "Pitch Forward/Backward"}, {0x23, "Roll Right/Left"},
    {0x24, "Move Right/Left"}, {0x25, "Move Forward/Backward"}, {0x26, "Move Up/Down"}, {0x27, "Lean Right/Left"},
    {0x28, "Lean Forward/Backward"}, {0x29, "Height of POV"}, {0x2A, "Flipper"}, {0x2B, "Secondary Flipper"},
    {0x2C, "Bump"}, {0x2D, "New Game"}, {0x2E, "Shoot Ball"}, {0x2F, "Player"}, {0x30, "Gun Bolt"},
    {0x31, "Gun Clip"}, {0x32, "Gun Selector"}, {0x33, "Gun Single Shot"}, {0x34, "Gun Burst"},
    {0x35, "Gun Automatic"}, {0x36, "Gun Safety"}, {0x37, "Gamepad Fire/Jump"}, {0x39, "Gamepad Trigger"},
};

const Name kGenericDevice[] = {
    {0x01, "Background/Nonuser Controls"}, {0x20, "Battery Strength"}, {0x21, "Wireless Channel"},
    {0x22, "Wireless ID"}, {0x23, "Discover Wireless Control"}, {0x24, "Security Code Character Entered"},
    {0x25, "Security Code Character Erased"}, {0x26, "Security Code Cleared"}, {0x27, "Sequence ID"},
    {0x28, "Sequence ID Reset"}, {0x29, "RF Signal Strength"}, {0x2A, "Software Version"},
    {0x2B, "Protocol Version"}, {0x2C, "Hardware Version"}, {0x2D, "Major"}, {0x2E, "Minor"}, {0x2F, "Revision"},
    {0x30, "Handedness"}, {0x31, "Either Hand"}, {0x32, "Left Hand"}, {0x33, "Right Hand"}, {0x34, "Both Hands"},
};

// Holds only the keyboard-page (0x07) usages that ri_KeyboardOrKeypad cannot compute. The letters,
// the digit row and F1 to F24 are built in code before this table is searched, so those ranges
// have no rows here.
const Name kKeyboard[] = {
    {0x00, "Reserved"}, {0x01, "Keyboard ErrorRollOver"}, {0x02, "Keyboard POSTFail"},
    {0x03, "Keyboard ErrorUndefined"}, {0x28, "Keyboard Return (ENTER)"}, {0x29, "Keyboard ESCAPE"},
    {0x2A, "Keyboard DELETE (Backspace)"}, {0x2B, "Keyboard Tab"}, {0x2C, "Keyboard Spacebar"},
    {0x2D, "Keyboard - and (underscore)"}, {0x2E, "Keyboard = and +"}, {0x2F, "Keyboard [ and {"},
    {0x30, "Keyboard ] and }"}, {0x31, "Keyboard \\ and |"}, {0x32, "Keyboard Non-US # and ~"},
    {0x33, "Keyboard ; and :"}, {0x34, "Keyboard ' and \""}, {0x35, "Keyboard Grave Accent and Tilde"},
    {0x36, "Keyboard , and <"}, {0x37, "Keyboard . and >"}, {0x38, "Keyboard / and ?"},
    {0x39, "Keyboard Caps Lock"}, {0x46, "Keyboard PrintScreen"}, {0x47, "Keyboard Scroll Lock"},
    {0x48, "Keyboard Pause"}, {0x49, "Keyboard Insert"}, {0x4A, "Keyboard Home"}, {0x4B, "Keyboard PageUp"},
    {0x4C, "Keyboard Delete Forward"}, {0x4D, "Keyboard End"}, {0x4E, "Keyboard PageDown"},
    {0x4F, "Keyboard RightArrow"}, {0x50, "Keyboard LeftArrow"}, {0x51, "Keyboard DownArrow"},
    {0x52, "Keyboard UpArrow"}, {0x53, "Keypad Num Lock and Clear"}, {0x54, "Keypad /"}, {0x55, "Keypad *"},
    {0x56, "Keypad -"}, {0x57, "Keypad +"}, {0x58, "Keypad ENTER"}, {0x59, "Keypad 1 and End"},
    {0x5A, "Keypad 2 and Down Arrow"}, {0x5B, "Keypad 3 and PageDn"}, {0x5C, "Keypad 4 and Left Arrow"},
    {0x5D, "Keypad 5"}, {0x5E, "Keypad 6 and Right Arrow"}, {0x5F, "Keypad 7 and Home"},
    {0x60, "Keypad 8 and Up Arrow"}, {0x61, "Keypad 9 and PageUp"}, {0x62, "Keypad 0 and Insert"},
    {0x63, "Keypad . and Delete"}, {0x64, "Keyboard Non-US \\ and |"}, {0x65, "Keyboard Application"},
    {0x66, "Keyboard Power"}, {0x67, "Keypad ="}, {0x74, "Keyboard Execute"}, {0x75, "Keyboard Help"},
    {0x76, "Keyboard Menu"}, {0x77, "Keyboard Select"}, {0x78, "Keyboard Stop"}, {0x79, "Keyboard Again"},
    {0x7A, "Keyboard Undo"}, {0x7B, "Keyboard Cut"}, {0x7C, "Keyboard Copy"}, {0x7D, "Keyboard Paste"},
    {0x7E, "Keyboard Find"}, {0x7F, "Keyboard Mute"}, {0x80, "Keyboard Volume Up"},
    {0x81, "Keyboard Volume Down"}, {0xE0, "Keyboard LeftControl"}, {0xE1, "Keyboard LeftShift"},
    {0xE2, "Keyboard LeftAlt"}, {0xE3, "Keyboard Left GUI"}, {0xE4, "Keyboard RightControl"},
    {0xE5, "Keyboard RightShift"}, {0xE6, "Keyboard RightAlt"}, {0xE7, "Keyboard Right GUI"},
};

// Usages of page 0x08. Rows run without gaps from 0x01 to 0x39, then jump to 0x4B, so 0x3A to 0x4A
// print "Unknown".
const Name kLEDs[] = {
    {0x01, "Num Lock"}, {0x02, "Caps Lock"}, {0x03, "Scroll Lock"}, {0x04, "Compose"}, {0x05, "Kana"},
    {0x06, "Power"}, {0x07, "Shift"}, {0x08, "Do Not Disturb"}, {0x09, "Mute"}, {0x0A, "Tone Enable"},
    {0x0B, "High Cut Filter"}, {0x0C, "Low Cut Filter"}, {0x0D, "Equalizer Enable"}, {0x0E, "Sound Field On"},
    {0x0F, "Surround On"}, {0x10, "Repeat"}, {0x11, "Stereo"}, {0x12, "Sampling Rate Detect"}, {0x13, "Spinning"},
    {0x14, "CAV"}, {0x15, "CLV"}, {0x16, "Recording Format Detect"}, {0x17, "Off-Hook"}, {0x18, "Ring"},
    {0x19, "Message Waiting"}, {0x1A, "Data Mode"}, {0x1B, "Battery Operation"}, {0x1C, "Battery OK"},
    {0x1D, "Battery Low"}, {0x1E, "Speaker"}, {0x1F, "Headset"}, {0x20, "Hold"}, {0x21, "Microphone"},
    {0x22, "Coverage"}, {0x23, "Night Mode"}, {0x24, "Send Calls"}, {0x25, "Call Pickup"},
    {0x26, "Conference"}, {0x27, "Stand-by"}, {0x28, "Camera On"}, {0x29, "Camera Off"}, {0x2A, "On-Line"},
    {0x2B, "Off-Line"}, {0x2C, "Busy"}, {0x2D, "Ready"}, {0x2E, "Paper-Out"}, {0x2F, "Paper-Jam"},
    {0x30, "Remote"}, {0x31, "Forward"}, {0x32, "Reverse"}, {0x33, "Stop"}, {0x34, "Rewind"},
    {0x35, "Fast Forward"}, {0x36, "Play"}, {0x37, "Pause"}, {0x38, "Record"}, {0x39, "Error"},
    {0x4B, "Generic Indicator"}, {0x4C, "System Suspend"}, {0x4D, "External Power Connected"},
};

const Name kTelephony[] = {
    {0x01, "Phone"}, {0x02, "Answering Machine"}, {0x03, "Message Controls"}, {0x04, "Handset"},
    {0x05, "Headset"}, {0x06, "Telephony Key Pad"}, {0x07, "Programmable Button"}, {0x20, "Hook Switch"},
    {0x21, "Flash"}, {0x22, "Feature"}, {0x23, "Hold"}, {0x24, "Redial"}, {0x25, "Transfer"}, {0x26, "Drop"},
    {0x27, "Park"}, {0x28, "Forward Calls"}, {0x29, "Alternate Function"}, {0x2A, "Line"},
    {0x2B, "Speaker Phone"}, {0x2C, "Conference"}, {0x2D, "Ring Enable"}, {0x2E, "Ring Select"},
    {0x2F, "Phone Mute"}, {0x30, "Caller ID"}, {0x31, "Send"},
};

// Consumer ids go past 0xFF (the rows from 0x183 up to 0x238), so a one-byte id field could not
// hold them. That is one reason Name::id is 32 bits wide.
const Name kConsumer[] = {
    {0x01, "Consumer Control"}, {0x02, "Numeric Key Pad"}, {0x03, "Programmable Buttons"}, {0x04, "Microphone"},
    {0x05, "Headphone"}, {0x06, "Graphic Equalizer"}, {0x20, "+10"}, {0x21, "+100"}, {0x22, "AM/PM"},
    {0x30, "Power"}, {0x31, "Reset"}, {0x32, "Sleep"}, {0x33, "Sleep After"}, {0x34, "Sleep Mode"},
    {0x35, "Illumination"}, {0x36, "Function Buttons"}, {0x40, "Menu"}, {0x41, "Menu Pick"}, {0x42, "Menu Up"},
    {0x43, "Menu Down"}, {0x44, "Menu Left"}, {0x45, "Menu Right"}, {0x46, "Menu Escape"},
    {0x47, "Menu Value Increase"}, {0x48, "Menu Value Decrease"}, {0x60, "Data On Screen"},
    {0x61, "Closed Caption"}, {0x6F, "Display Brightness Increment"}, {0x70, "Display Brightness Decrement"},
    {0xB0, "Play"}, {0xB1, "Pause"}, {0xB2, "Record"}, {0xB3, "Fast Forward"}, {0xB4, "Rewind"},
    {0xB5, "Scan Next Track"}, {0xB6, "Scan Previous Track"}, {0xB7, "Stop"}, {0xB8, "Eject"},
    {0xB9, "Random Play"}, {0xCD, "Play/Pause"}, {0xE0, "Volume"}, {0xE1, "Balance"}, {0xE2, "Mute"},
    {0xE3, "Bass"}, {0xE4, "Treble"}, {0xE9, "Volume Increment"}, {0xEA, "Volume Decrement"},
    {0x183, "AL Consumer Control Configuration"}, {0x18A, "AL Email Reader"}, {0x192, "AL Calculator"},
    {0x194, "AL Local Machine Browser"}, {0x196, "AL Internet Browser"}, {0x221, "AC Search"},
    {0x223, "AC Home"}, {0x224, "AC Back"}, {0x225, "AC Forward"}, {0x226, "AC Stop"}, {0x227, "AC Refresh"},
    {0x22A, "AC Bookmarks"}, {0x22D, "AC Zoom In"}, {0x22E, "AC Zoom Out"}, {0x238, "AC Pan"},
};

// Usages of page 0x0D. 0x4A to 0x50 have no rows and print "Unknown".
const Name kDigitizer[] = {
    {0x01, "Digitizer"}, {0x02, "Pen"}, {0x03, "Light Pen"}, {0x04, "Touch Screen"}, {0x05, "Touch Pad"},
    {0x06, "Whiteboard"}, {0x07, "Coordinate Measuring Machine"}, {0x08, "3D Digitizer"},
    {0x09, "Stereo Plotter"}, {0x0A, "Articulated Arm"}, {0x0B, "Armature"}, {0x0C, "Multiple Point Digitizer"},
    {0x0D, "Free Space Wand"}, {0x0E, "Device Configuration"}, {0x0F, "Capacitive Heat Map Digitizer"},
    {0x20, "Stylus"}, {0x21, "Puck"}, {0x22, "Finger"}, {0x23, "Device Settings"}, {0x24, "Character Gesture"},
    {0x30, "Tip Pressure"}, {0x31, "Barrel Pressure"}, {0x32, "In Range"}, {0x33, "Touch"}, {0x34, "Untouch"},
    {0x35, "Tap"}, {0x36, "Quality"}, {0x37, "Data Valid"}, {0x38, "Transducer Index"},
    {0x39, "Tablet Function Keys"}, {0x3A, "Program Change Keys"}, {0x3B, "Battery Strength"}, {0x3C, "Invert"},
    {0x3D, "X Tilt"}, {0x3E, "Y Tilt"}, {0x3F, "Azimuth"}, {0x40, "Altitude"}, {0x41, "Twist"},
    {0x42, "Tip Switch"}, {0x43, "Secondary Tip Switch"}, {0x44, "Barrel Switch"}, {0x45, "Eraser"},
    {0x46, "Tablet Pick"}, {0x47, "Confidence"}, {0x48, "Width"}, {0x49, "Height"},
    {0x51, "Contact Identifier"}, {0x52, "Device Mode"}, {0x53, "Device Identifier"}, {0x54, "Contact Count"},
    {0x55, "Contact Count Maximum"}, {0x56, "Scan Time"}, {0x57, "Surface Switch"}, {0x58, "Button Switch"},
    {0x59, "Pad Type"}, {0x5A, "Secondary Barrel Switch"}, {0x5B, "Transducer Serial Number"},
    {0x5C, "Preferred Color"}, {0x5D, "Preferred Color is Locked"}, {0x5E, "Preferred Line Width"},
    {0x5F, "Preferred Line Width is Locked"},
};

// The waveform rows start at 0x1001, far above the controller and control rows that end at 0x28.
const Name kHaptics[] = {
    {0x01, "Simple Haptic Controller"}, {0x10, "Waveform List"}, {0x11, "Duration List"},
    {0x20, "Auto Trigger"}, {0x21, "Manual Trigger"}, {0x22, "Auto Trigger Associated Control"},
    {0x23, "Intensity"}, {0x24, "Repeat Count"}, {0x25, "Retrigger Period"}, {0x26, "Waveform Vendor Page"},
    {0x27, "Waveform Vendor ID"}, {0x28, "Waveform Cutoff Time"}, {0x1001, "Waveform None"},
    {0x1002, "Waveform Stop"}, {0x1003, "Waveform Click"}, {0x1004, "Waveform Buzz Continuous"},
    {0x1005, "Waveform Rumble Continuous"}, {0x1006, "Waveform Press"}, {0x1007, "Waveform Release"},
};

const Name kPID[] = {
    {0x01, "Physical Interface Device"}, {0x20, "Normal"}, {0x21, "Set Effect Report"},
    {0x22, "Effect Block Index"}, {0x23, "Parameter Block Offset"}, {0x24, "ROM Flag"}, {0x25, "Effect Type"},
    {0x26, "ET Constant Force"}, {0x27, "ET Ramp"}, {0x28, "ET Custom Force Data"}, {0x30, "ET Square"},
    {0x31, "ET Sine"}, {0x32, "ET Triangle"}, {0x33, "ET Sawtooth Up"}, {0x34, "ET Sawtooth Down"},
    {0x40, "ET Spring"}, {0x41, "ET Damper"}, {0x42, "ET Inertia"}, {0x43, "ET Friction"}, {0x50, "Duration"},
    {0x51, "Sample Period"}, {0x52, "Gain"}, {0x53, "Trigger Button"}, {0x54, "Trigger Repeat Interval"},
};

const Name kSoC[] = {
    {0x01, "SocControl"}, {0x02, "FirmwareTransfer"}, {0x03, "FirmwareFileId"}, {0x04, "FileOffsetInBytes"},
    {0x05, "FileTransferSizeMaxInBytes"}, {0x06, "FilePayload"}, {0x07, "FilePayloadSizeInBytes"},
    {0x08, "FilePayloadContainsLastBytes"}, {0x09, "FileTransferStop"}, {0x0A, "FileTransferTillEnd"},
};

const Name kEyeHead[] = {
    {0x01, "Eye Tracker"}, {0x02, "Head Tracker"}, {0x10, "Tracking Data"}, {0x11, "Capabilities"},
    {0x12, "Configuration"}, {0x13, "Status"}, {0x14, "Control"}, {0x20, "Sensor Timestamp"},
    {0x21, "Position X"}, {0x22, "Position Y"}, {0x23, "Position Z"}, {0x24, "Gaze Point"},
    {0x25, "Left Eye Position"}, {0x26, "Right Eye Position"}, {0x27, "Head Position"},
    {0x28, "Head Direction Point"}, {0x29, "Rotation about X axis"}, {0x2A, "Rotation about Y axis"},
    {0x2B, "Rotation about Z axis"},
};

const Name kAlphanumeric[] = {
    {0x01, "Alphanumeric Display"}, {0x02, "Auxiliary Display"}, {0x20, "Display Attributes Report"},
    {0x21, "ASCII Character Set"}, {0x22, "Data Read Back"}, {0x23, "Font Read Back"},
    {0x24, "Display Control Report"}, {0x25, "Clear Display"}, {0x26, "Display Enable"},
    {0x27, "Screen Saver Delay"}, {0x28, "Screen Saver Enable"}, {0x29, "Vertical Scroll"},
    {0x2A, "Horizontal Scroll"}, {0x2B, "Character Report"}, {0x2C, "Display Data"}, {0x2D, "Display Status"},
    {0x2E, "Stat Not Ready"}, {0x2F, "Stat Ready"}, {0x30, "Err Not a loadable character"},
    {0x31, "Err Font data cannot be read"}, {0x32, "Cursor Position Report"}, {0x33, "Row"}, {0x34, "Column"},
    {0x35, "Rows"}, {0x36, "Columns"}, {0x37, "Cursor Pixel Positioning"}, {0x38, "Cursor Mode"},
    {0x39, "Cursor Enable"}, {0x3A, "Cursor Blink"},
};

// Only the category rows and a few sensor types of page 0x20 are listed. Every other sensor usage
// prints "Unknown".
const Name kSensors[] = {
    {0x01, "Sensor"}, {0x10, "Biometric"}, {0x20, "Electrical"}, {0x30, "Environmental"}, {0x40, "Light"},
    {0x41, "Ambient Light"}, {0x50, "Location"}, {0x60, "Mechanical"}, {0x70, "Motion"},
    {0x73, "Accelerometer 3D"}, {0x76, "Gyrometer 3D"}, {0x79, "Motion Detector"}, {0x80, "Orientation"},
    {0x83, "Compass 3D"}, {0x86, "Inclinometer 3D"}, {0x8A, "Device Orientation"}, {0x90, "Scanner"},
    {0xA0, "Time"}, {0xB0, "Personal Activity"}, {0xD0, "Orientation Extended"}, {0xE0, "Other"},
};

const Name kMedical[] = {
    {0x01, "Medical Ultrasound"}, {0x20, "VCR/Acquisition"}, {0x21, "Freeze/Thaw"}, {0x22, "Clip Store"},
    {0x23, "Update"}, {0x24, "Next"}, {0x25, "Save"}, {0x26, "Print"}, {0x27, "Microphone Enable"},
    {0x40, "Cine"}, {0x41, "Transmit Power"}, {0x42, "Volume"}, {0x43, "Focus"}, {0x44, "Depth"},
    {0x60, "Soft Step - Primary"}, {0x61, "Soft Step - Secondary"}, {0x70, "Depth Gain Compensation"},
    {0x80, "Zoom Select"}, {0x81, "Zoom Adjust"}, {0x82, "Spectral Doppler Mode Select"},
};

// Besides the small numbers, the router rows sit at 0xFA to 0xFC, 0x100, 0x101 and 0x200, so ids
// here also exceed a byte.
const Name kBraille[] = {
    {0x01, "Braille Display"}, {0x02, "Braille Row"}, {0x03, "8 Dot Braille Cell"},
    {0x04, "6 Dot Braille Cell"}, {0x05, "Number of Braille Cells"}, {0x06, "Screen Reader Control"},
    {0x07, "Screen Reader Identifier"}, {0xFA, "Router Set 1"}, {0xFB, "Router Set 2"}, {0xFC, "Router Set 3"},
    {0x100, "Router Key"}, {0x101, "Row Router Key"}, {0x200, "Braille Buttons"},
};

const Name kLighting[] = {
    {0x01, "LampArray"}, {0x02, "LampArrayAttributesReport"}, {0x03, "LampCount"},
    {0x04, "BoundingBoxWidthInMicrometers"}, {0x05, "BoundingBoxHeightInMicrometers"},
    {0x06, "BoundingBoxDepthInMicrometers"}, {0x07, "LampArrayKind"}, {0x08, "MinUpdateIntervalInMicroseconds"},
    {0x20, "LampAttributesRequestReport"}, {0x21, "LampId"}, {0x22, "LampAttributesResponseReport"},
    {0x50, "LampMultiUpdateReport"}, {0x60, "LampRangeUpdateReport"}, {0x70, "LampArrayControlReport"},
    {0x71, "AutonomousMode"},
};

// Serves page 0x80 only. Page 0x81 has no table, because ri_MonitorEnumeratedPage numbers its
// usages instead.
const Name kMonitor[] = {{0x01, "Monitor Control"}, {0x02, "EDID Information"}, {0x03, "VDIF Information"},
                         {0x04, "VESA Version"}};

// Usages of page 0x82. Most listed ids are even, so the odd numbers between them print "Unknown".
const Name kVesa[] = {
    {0x01, "Degauss"}, {0x10, "Brightness"}, {0x12, "Contrast"}, {0x16, "Red Video Gain"},
    {0x18, "Green Video Gain"}, {0x1A, "Blue Video Gain"}, {0x1C, "Focus"}, {0x20, "Horizontal Position"},
    {0x22, "Horizontal Size"}, {0x24, "Horizontal Pincushion"}, {0x26, "Horizontal Pincushion Balance"},
    {0x28, "Horizontal Misconvergence"}, {0x2A, "Horizontal Linearity"}, {0x2C, "Horizontal Linearity Balance"},
    {0x30, "Vertical Position"}, {0x32, "Vertical Size"}, {0x34, "Vertical Pincushion"},
    {0x3A, "Vertical Linearity"}, {0x40, "Parallelogram Distortion"}, {0x42, "Trapezoidal Distortion"},
    {0x44, "Tilt"}, {0x46, "Top Corner Distortion Control"}, {0x4A, "Bottom Corner Distortion Control"},
    {0x56, "Horizontal Moire"}, {0x58, "Vertical Moire"}, {0x5E, "Input Level Select"},
    {0x60, "Input Source Select"}, {0x6C, "Red Video Black Level"}, {0x6E, "Green Video Black Level"},
    {0x70, "Blue Video Black Level"}, {0xA2, "Auto Size Center"}, {0xA4, "Polarity Horizontal Sychronization"},
    {0xA6, "Polarity Vertical Synchronization"}, {0xA8, "Sychronization Type"}, {0xAA, "Screen Orientation"},
    {0xAC, "Horizontal Frequency"}, {0xAE, "Vertical Frequency"}, {0xB0, "Settings"}, {0xCA, "On Screen Display"},
    {0xD4, "Stereo Mode"},
};

// Usages of page 0x84. The names are written without spaces, unlike most other tables.
const Name kPower[] = {
    {0x01, "iName"}, {0x02, "PresentStatus"}, {0x03, "ChangedStatus"}, {0x04, "UPS"}, {0x05, "PowerSupply"},
    {0x10, "BatterySystem"}, {0x11, "BatterySystemId"}, {0x12, "Battery"}, {0x13, "BatteryId"},
    {0x14, "Charger"}, {0x15, "ChargerId"}, {0x16, "PowerConverter"}, {0x17, "PowerConverterId"},
    {0x18, "OutletSystem"}, {0x19, "OutletSystemId"}, {0x1A, "Input"}, {0x1B, "InputId"}, {0x1C, "Output"},
    {0x1D, "OutputId"}, {0x1E, "Flow"}, {0x1F, "FlowId"}, {0x20, "Outlet"}, {0x21, "OutletId"}, {0x30, "Voltage"},
    {0x31, "Current"}, {0x32, "Frequency"}, {0x33, "ApparentPower"}, {0x34, "ActivePower"},
    {0x35, "PercentLoad"}, {0x36, "Temperature"}, {0x37, "Humidity"}, {0x40, "ConfigVoltage"},
    {0x41, "ConfigCurrent"}, {0x42, "ConfigFrequency"}, {0x60, "Present"}, {0x61, "Good"},
    {0x62, "InternalFailure"}, {0x65, "Overload"}, {0x66, "OverCharged"}, {0x67, "OverTemperature"},
    {0x69, "ShutdownImminent"}, {0x6B, "SwitchOn/Off"}, {0x6D, "Used"}, {0x6E, "Boost"}, {0x6F, "Buck"},
};

const Name kBattery[] = {
    {0x01, "SMBBatteryMode"}, {0x02, "SMBBatteryStatus"}, {0x03, "SMBAlarmWarning"},
    {0x04, "SMBChargerMode"}, {0x05, "SMBChargerStatus"}, {0x06, "SMBChargerSpecInfo"},
    {0x07, "SMBSelectorState"}, {0x08, "SMBSelectorPresets"}, {0x09, "SMBSelectorInfo"},
    {0x29, "RemainingCapacityLimit"}, {0x2A, "RemainingTimeLimit"}, {0x2C, "CapacityMode"},
    {0x42, "BelowRemainingCapacityLimit"}, {0x43, "RemainingTimeLimitExpired"}, {0x44, "Charging"},
    {0x45, "Discharging"}, {0x46, "FullyCharged"}, {0x47, "FullyDischarged"}, {0x66, "RemainingCapacity"},
    {0x67, "FullChargeCapacity"}, {0x68, "RunTimeToEmpty"}, {0x83, "DesignCapacity"}, {0x85, "ManufacturerDate"},
    {0x89, "iDeviceChemistry"}, {0x8B, "Rechargable"}, {0xD0, "ACPresent"}, {0xD1, "BatteryPresent"},
};

const Name kBarCode[] = {
    {0x01, "Bar Code Badge Reader"}, {0x02, "Bar Code Scanner"}, {0x03, "Dumb Bar Code Scanner"},
    {0x04, "Cordless Scanner Base"}, {0x05, "Bar Code Scanner Cradle"}, {0x10, "Attribute Report"},
    {0x11, "Settings Report"}, {0x12, "Scanned Data Report"}, {0x13, "Raw Scanned Data Report"},
    {0x14, "Trigger Report"}, {0x15, "Status Report"}, {0x16, "UPC/EAN Control Report"},
    {0x17, "EAN 2/3 Label Control Report"}, {0x18, "Code 39 Control Report"},
    {0x19, "Interleaved 2 of 5 Control Report"}, {0x1A, "Standard 2 of 5 Control Report"},
    {0x1B, "MSI Plessey Control Report"}, {0x1C, "Codabar Control Report"}, {0x1D, "Code 128 Control Report"},
    {0x1E, "Misc 1D Control Report"}, {0x1F, "2D Control Report"},
};

// Usages of page 0x8D. Report and data rows start at 0x30, 0x40, 0x50 and 0x70. Anything between
// those blocks prints "Unknown".
const Name kScale[] = {
    {0x01, "Weighing Device"}, {0x20, "Scale Device"}, {0x21, "Scale Class I Metric"},
    {0x22, "Scale Class I Metric"}, {0x23, "Scale Class II Metric"}, {0x24, "Scale Class III Metric"},
    {0x25, "Scale Class IIIL Metric"}, {0x26, "Scale Class IV Metric"}, {0x27, "Scale Class III English"},
    {0x28, "Scale Class IIIL English"}, {0x29, "Scale Class IV English"}, {0x2A, "Scale Class Generic"},
    {0x30, "Scale Attribute Report"}, {0x31, "Scale Control Report"}, {0x32, "Scale Data Report"},
    {0x33, "Scale Status Report"}, {0x34, "Scale Weight Limit Report"}, {0x35, "Scale Statistics Report"},
    {0x40, "Data Weight"}, {0x41, "Data Scaling"}, {0x50, "Weight Unit"}, {0x70, "Scale Status"},
};

const Name kMSR[] = {
    {0x01, "MSR Device Read-Only"}, {0x11, "Track 1 Length"}, {0x12, "Track 2 Length"},
    {0x13, "Track 3 Length"}, {0x14, "Track JIS Length"}, {0x20, "Track Data"}, {0x21, "Track 1 Data"},
    {0x22, "Track 2 Data"}, {0x23, "Track 3 Data"}, {0x24, "Track JIS Data"},
};

// Only two camera usages exist, so any other value, including 0x01, prints "Unknown".
const Name kCamera[] = {{0x20, "Camera Auto-focus"}, {0x21, "Camera Shutter"}};

const Name kArcade[] = {
    {0x01, "General Purpose IO Card"}, {0x02, "Coin Door"}, {0x03, "Watchdog Timer"},
    {0x30, "General Purpose Analog Input State"}, {0x31, "General Purpose Digital Input State"},
    {0x32, "General Purpose Optical Input State"}, {0x33, "General Purpose Digital Output State"},
    {0x34, "Number of Coin Doors"}, {0x35, "Coin Drawer Drop Count"}, {0x36, "Coin Drawer Start"},
    {0x37, "Coin Drawer Service"}, {0x38, "Coin Drawer Tilt"}, {0x39, "Coin Door Test"}, {0x40, "Coin Door Lockout"},
    {0x41, "Watchdog Timeout"}, {0x42, "Watchdog Action"}, {0x43, "Watchdog Reboot"}, {0x44, "Watchdog Restart"},
    {0x45, "Alarm Input"}, {0x46, "Coin Door Counter"}, {0x47, "I/O Direction Mapping"},
    {0x48, "Set I/O Direction Mapping"}, {0x49, "Extended Optical Input State"},
    {0x4A, "Pin Pad Input State"}, {0x4B, "Pin Pad Status"}, {0x4C, "Pin Pad Output"}, {0x4D, "Pin Pad Command"},
};

// A single row, so every gaming-device usage except 0x01 prints "Unknown".
const Name kGamingDevice[] = {{0x01, "Gaming Device"}};

// FIDO usages, reached through page 0xF1D0.
const Name kFido[] = {{0x01, "U2F Authenticator Device"}, {0x20, "Input Report Data"}, {0x21, "Output Report Data"}};

} // namespace

// Names a usage page by looking it up in kPages. Unlike the usage printers, a miss here also
// writes to the log.
const char* ri_UsagePage(uint32_t page)
{
    // On a hit, the table literal is returned and nothing is logged.
    if (const char* name = find_or_null(kPages, page)) return name;
    // On a miss, the page number goes to the log on its own line, in hex, because the returned
    // text does not contain it. For example, page 0x13 logs "0x13" and returns "Unknown ".
    LOG_INFO.format("0x%x", page);
    // This text ends in a space, unlike the "Unknown" from find and ri_Usage, so a caller
    // comparing the returned text must allow for that.
    return "Unknown ";
}

// Each one-line printer from here to ri_FIDOAlliancePage is a table lookup with the "Unknown"
// fallback. None keeps any state, so their results stay valid across later calls.
const char* ri_GenericDesktop(uint32_t usage) { return find(kGenericDesktop, usage); }
const char* ri_SimulationControls(uint32_t usage) { return find(kSimulation, usage); }
const char* ri_VRControls(uint32_t usage) { return find(kVR, usage); }
const char* ri_SportControls(uint32_t usage) { return find(kSport, usage); }
const char* ri_GameControls(uint32_t usage) { return find(kGame, usage); }
const char* ri_GenericDeviceControls(uint32_t usage) { return find(kGenericDevice, usage); }
const char* ri_LEDs(uint32_t usage) { return find(kLEDs, usage); }
const char* ri_Telephony(uint32_t usage) { return find(kTelephony, usage); }
const char* ri_Consumer(uint32_t usage) { return find(kConsumer, usage); }
const char* ri_Digitizer(uint32_t usage) { return find(kDigitizer, usage); }
const char* ri_Haptics(uint32_t usage) { return find(kHaptics, usage); }
const char* ri_PIDPage(uint32_t usage) { return find(kPID, usage); }
const char* ri_SoCPage(uint32_t usage) { return find(kSoC, usage); }
const char* ri_EyeHeadTrackersPage(uint32_t usage) { return find(kEyeHead, usage); }
const char* ri_AlphanumericDisplay(uint32_t usage) { return find(kAlphanumeric, usage); }
const char* ri_SensorsPage(uint32_t usage) { return find(kSensors, usage); }
const char* ri_MedicalInstruments(uint32_t usage) { return find(kMedical, usage); }
const char* ri_BrailleDisplayPage(uint32_t usage) { return find(kBraille, usage); }
const char* ri_LightingIlluminationPage(uint32_t usage) { return find(kLighting, usage); }
// Covers page 0x80. Page 0x81 goes to ri_MonitorEnumeratedPage in ri_Usage.
const char* ri_Monitor(uint32_t usage) { return find(kMonitor, usage); }
const char* ri_VESAVirtualControlsPage(uint32_t usage) { return find(kVesa, usage); }
const char* ri_Power(uint32_t usage) { return find(kPower, usage); }
const char* ri_BatterySystemPage(uint32_t usage) { return find(kBattery, usage); }
const char* ri_BarCodeScanner(uint32_t usage) { return find(kBarCode, usage); }
const char* ri_Scale(uint32_t usage) { return find(kScale, usage); }
const char* ri_MSRDevices(uint32_t usage) { return find(kMSR, usage); }
const char* ri_CameraControl(uint32_t usage) { return find(kCamera, usage); }
const char* ri_Arcade(uint32_t usage) { return find(kArcade, usage); }
const char* ri_GamingDevicePage(uint32_t usage) { return find(kGamingDevice, usage); }
const char* ri_FIDOAlliancePage(uint32_t usage) { return find(kFido, usage); }

// Builds text for the regular keyboard ranges first and uses the table for everything else. The
// result lives in one of three places: this function's own buffer, numbered's buffer or a table
// literal. Text from the first two only lasts until the next call that writes to the same buffer.
const char* ri_KeyboardOrKeypad(uint32_t usage)
{
    // A buffer separate from numbered's, sized for "Keyboard x and X" (16 characters plus the
    // terminator). The next letter or digit call overwrites it.
    static char name[40];
    if (usage >= 0x04 && usage <= 0x1D) { // the letters
        // The offset from 0x04 picks the letter. 0x04 gives "Keyboard a and A", 0x06 gives
        // "Keyboard c and C" and 0x1D (offset 25) gives "Keyboard z and Z".
        snprintf(name, sizeof name, "Keyboard %c and %c", 'a' + (usage - 0x04), 'A' + (usage - 0x04));
        return name;
    }
    if (usage >= 0x1E && usage <= 0x27) { // the digit row
        // The shifted symbols in key order, indexed by the offset from 0x1E. The ten characters
        // cover exactly the ten usages 0x1E to 0x27.
        const char* shifted = "!@#$%^&*()";
        // Usages 0x1E to 0x26 are the digits 1 to 9, and 0x27 is the 0 at the end of the row, so
        // 0x27 is special-cased rather than computed. 0x1E gives "Keyboard 1 and !" and 0x27 gives
        // "Keyboard 0 and )".
        snprintf(name, sizeof name, "Keyboard %c and %c", usage == 0x27 ? '0' : static_cast<char>('1' + (usage - 0x1E)),
                 shifted[usage - 0x1E]);
        return name;
    }
    // F1 to F12 sit at 0x3A to 0x45, so 0x3A gives "Keyboard F1" and 0x45 gives "Keyboard F12".
    if (usage >= 0x3A && usage <= 0x45) return numbered("Keyboard F%u", usage - 0x3A + 1);
    // F13 to F24 are a separate block at 0x68 to 0x73, so the count restarts at 13. 0x68 gives
    // "Keyboard F13" and 0x73 gives "Keyboard F24".
    if (usage >= 0x68 && usage <= 0x73) return numbered("Keyboard F%u", usage - 0x68 + 13);
    // Everything else comes from kKeyboard, including the error codes 0x01 to 0x03 and the
    // modifiers 0xE0 to 0xE7. A usage with no row, such as 0x82, prints "Unknown".
    return find(kKeyboard, usage);
}

// Button page: usage 0 means no button is pressed. Any other number is printed as given, with no
// upper limit, so usage 3 reads "Button 3" and usage 300 reads "Button 300".
const char* ri_Button(uint32_t usage) { return usage == 0 ? "No Button Pressed" : numbered("Button %u", usage); }

// Ordinal page: usage n reads "Instance n" (for example "Instance 2"), and 0 is named "Reserved".
const char* ri_Ordinal(uint32_t usage) { return usage == 0 ? "Reserved" : numbered("Instance %u", usage); }

// Unicode usages are printed as at least four uppercase hex digits. 0x41 gives "Unicode Char
// u0041" and 0x1F600 gives "Unicode Char u1F600".
const char* ri_Unicode(uint32_t usage) { return numbered("Unicode Char u%04X", usage); }

const char* ri_MonitorEnumeratedPage(uint32_t usage)
{
    // Page 0x81 numbers its usages directly: 0 reads "No Monitor" and 2 reads "Monitor 2".
    return usage == 0 ? "No Monitor" : numbered("Monitor %u", usage);
}

// Prints at least two lowercase hex digits: 0x5 gives "Vendor Usage 0x05" and 0x123 gives "Vendor
// Usage 0x123".
const char* ri_Vendordefined(uint32_t usage) { return numbered("Vendor Usage 0x%02x", usage); }

// Names a usage within a page. The page and usage arrive as separate values, so the page is never
// taken from the high bits of usage.
const char* ri_Usage(uint32_t page, uint32_t usage)
{
    // Every page listed in kPages has a case here except 0xFF00, which the default covers. A page
    // in neither, such as 0x13, ends as "Unknown".
    switch (page) {
    case 0x01: return ri_GenericDesktop(usage);
    case 0x02: return ri_SimulationControls(usage);
    case 0x03: return ri_VRControls(usage);
    case 0x04: return ri_SportControls(usage);
    case 0x05: return ri_GameControls(usage);
    case 0x06: return ri_GenericDeviceControls(usage);
    case 0x07: return ri_KeyboardOrKeypad(usage);
    case 0x08: return ri_LEDs(usage);
    case 0x09: return ri_Button(usage);
    case 0x0A: return ri_Ordinal(usage);
    case 0x0B: return ri_Telephony(usage);
    case 0x0C: return ri_Consumer(usage);
    case 0x0D: return ri_Digitizer(usage);
    case 0x0E: return ri_Haptics(usage);
    case 0x0F: return ri_PIDPage(usage);
    // Unicode, like Button, Ordinal and page 0x81, is computed rather than looked up, so its text
    // sits in numbered's buffer.
    case 0x10: return ri_Unicode(usage);
    case 0x11: return ri_SoCPage(usage);
    case 0x12: return ri_EyeHeadTrackersPage(usage);
    case 0x14: return ri_AlphanumericDisplay(usage);
    case 0x20: return ri_SensorsPage(usage);
    case 0x40: return ri_MedicalInstruments(usage);
    case 0x41: return ri_BrailleDisplayPage(usage);
    case 0x59: return ri_LightingIlluminationPage(usage);
    case 0x80: return ri_Monitor(usage);
    case 0x81: return ri_MonitorEnumeratedPage(usage);
    case 0x82: return ri_VESAVirtualControlsPage(usage);
    case 0x84: return ri_Power(usage);
    case 0x85: return ri_BatterySystemPage(usage);
    case 0x8C: return ri_BarCodeScanner(usage);
    case 0x8D: return ri_Scale(usage);
    case 0x8E: return ri_MSRDevices(usage);
    case 0x90: return ri_CameraControl(usage);
    case 0x91: return ri_Arcade(usage);
    case 0x92: return ri_GamingDevicePage(usage);
    // 0xF1D0 lies below 0xFF00, so it needs its own case rather than the vendor default.
    case 0xF1D0: return ri_FIDOAlliancePage(usage);
    // Every page from 0xFF00 up to 0xFFFFFFFF counts as vendor-defined and prints the raw usage
    // number. For example, page 0xFF12 with usage 5 gives "Vendor Usage 0x05". Any other page
    // without a case, such as 0x93, prints "Unknown" without logging anything, unlike
    // ri_UsagePage.
    default: return page >= 0xFF00 ? ri_Vendordefined(usage) : "Unknown";
    }
}
