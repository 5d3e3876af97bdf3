#pragma once

// Names of the kernel's input event types and codes, for the device
// descriptions input capture prints: "?" for a value the tables do not hold.

const char* evtypename(int type);
const char* codename(int type, int code);
// Names of the device properties (INPUT_PROP_*).
const char* propname(int property);
