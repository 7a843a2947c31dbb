// Report descriptors of the kinds of device a handset manager meets, written out item by item:
// telephony handsets with and without report ids, a headset whose telephony collection sits
// beside a consumer-control one, a keypad that reports its keys as an array, a vendor device, a
// keyboard, and malformed descriptors.
#pragma once

#include <cstdint>
#include <vector>

namespace vkx::handset::test {

using Bytes = std::vector<std::uint8_t>;

// Handset without report ids. Input byte: bit 0 hook switch (on/off), bit 1 phone mute
// (momentary). Output byte: bit 0 Off-Hook LED, bit 1 On-Line LED, bit 2 Microphone LED,
// bit 3 Ringer (on/off).
inline const Bytes kPlainHandset = {
    0x05, 0x0B, // Usage Page (Telephony)
    0x09, 0x05, // Usage (Handset)
    0xA1, 0x01, // Collection (Application)
    0x15, 0x00, //   Logical Minimum (0)
    0x25, 0x01, //   Logical Maximum (1)
    0x75, 0x01, //   Report Size (1)
    0x95, 0x01, //   Report Count (1)
    0x09, 0x20, //   Usage (Hook Switch)
    0x81, 0x02, //   Input (Data, Variable, Absolute)
    0x09, 0x2F, //   Usage (Phone Mute)
    0x81, 0x06, //   Input (Data, Variable, Relative)
    0x95, 0x06, //   Report Count (6)
    0x81, 0x01, //   Input (Constant)
    0x05, 0x08, //   Usage Page (LED)
    0x95, 0x03, //   Report Count (3)
    0x09, 0x17, //   Usage (Off-Hook)
    0x09, 0x2A, //   Usage (On-Line)
    0x09, 0x21, //   Usage (Microphone)
    0x91, 0x02, //   Output (Data, Variable, Absolute)
    0x05, 0x0B, //   Usage Page (Telephony)
    0x95, 0x01, //   Report Count (1)
    0x09, 0x9E, //   Usage (Ringer)
    0x91, 0x02, //   Output (Data, Variable, Absolute)
    0x95, 0x04, //   Report Count (4)
    0x91, 0x01, //   Output (Constant)
    0xC0,       // End Collection
};

// Headset with numbered reports: a telephony collection (input id 1: hook switch momentary,
// mute momentary; output id 2: LEDs Off-Hook, Microphone, Ring and On-Line; output id 3: the
// Ringer as a momentary control) and a consumer-control collection (input id 4: volume; output
// id 5: a Microphone LED of its own that must never be driven).
inline const Bytes kHeadsetWithReportIds = {
    0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, // Telephony, Handset, Collection (Application)
    0x85, 0x01,                         //   Report ID (1)
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, //   Logical 0..1, Report Size (1)
    0x95, 0x02,                         //   Report Count (2)
    0x09, 0x20, 0x09, 0x2F,             //   Usage (Hook Switch), Usage (Phone Mute)
    0x81, 0x06,                         //   Input (Data, Variable, Relative)
    0x95, 0x06, 0x81, 0x03,             //   Report Count (6), Input (Constant, Variable)
    0x85, 0x02,                         //   Report ID (2)
    0x05, 0x08,                         //   Usage Page (LED)
    0x95, 0x04,                         //   Report Count (4)
    0x09, 0x17, 0x09, 0x21, 0x09, 0x18, 0x09, 0x2A, // Off-Hook, Microphone, Ring, On-Line
    0x91, 0x22,                         //   Output (Data, Variable, Absolute, No Preferred)
    0x95, 0x04, 0x91, 0x01,             //   Report Count (4), Output (Constant)
    0x85, 0x03,                         //   Report ID (3)
    0x05, 0x0B, 0x95, 0x01,             //   Usage Page (Telephony), Report Count (1)
    0x09, 0x9E,                         //   Usage (Ringer)
    0x91, 0x06,                         //   Output (Data, Variable, Relative)
    0x95, 0x0F, 0x91, 0x01,             //   Report Count (15), Output (Constant)
    0xC0,                               // End Collection
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, // Consumer, Consumer Control, Collection (Application)
    0x85, 0x04,                         //   Report ID (4)
    0x95, 0x02, 0x09, 0xE9, 0x09, 0xEA, //   Report Count (2), Volume Increment, Decrement
    0x81, 0x02,                         //   Input (Data, Variable, Absolute)
    0x95, 0x06, 0x81, 0x01,             //   padding
    0x85, 0x05,                         //   Report ID (5)
    0x05, 0x08, 0x95, 0x01, 0x09, 0x21, //   LED page, Report Count (1), Microphone
    0x91, 0x02,                         //   Output (Data, Variable, Absolute)
    0x95, 0x07, 0x91, 0x01,             //   padding
    0xC0,                               // End Collection
};

// Desk phone whose keys come as an array (one key at a time: 0 none, 1 Hook Switch ... 16
// Phone Mute, as indexes of the usages 0x20..0x2F) and whose LEDs are written with four-byte
// usages that carry their own page.
inline const Bytes kArrayKeypadPhone = {
    0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, // Telephony, Phone, Collection (Application)
    0x15, 0x01, 0x25, 0x10,             //   Logical Minimum (1), Logical Maximum (16)
    0x75, 0x08, 0x95, 0x01,             //   Report Size (8), Report Count (1)
    0x19, 0x20, 0x29, 0x2F,             //   Usage Minimum (0x20), Usage Maximum (0x2F)
    0x81, 0x00,                         //   Input (Data, Array, Absolute)
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, //   Logical 0..1, Report Size (1)
    0x95, 0x02,                         //   Report Count (2)
    0x0B, 0x17, 0x00, 0x08, 0x00,       //   Usage (LED: Off-Hook), four bytes
    0x0B, 0x21, 0x00, 0x08, 0x00,       //   Usage (LED: Microphone), four bytes
    0x91, 0x02,                         //   Output (Data, Variable, Absolute)
    0x95, 0x06, 0x91, 0x01,             //   padding
    0xC0,
};

// A vendor-defined device (firmware update channel of a headset base) with outputs.
inline const Bytes kVendorDevice = {
    0x06, 0x00, 0xFF,             // Usage Page (Vendor 0xFF00)
    0x09, 0x01, 0xA1, 0x01,       // Usage (1), Collection (Application)
    0x15, 0x00, 0x26, 0xFF, 0x00, //   Logical 0..255
    0x75, 0x08, 0x95, 0x3F,       //   Report Size (8), Report Count (63)
    0x09, 0x01, 0x81, 0x02,       //   Input
    0x09, 0x02, 0x91, 0x02,       //   Output
    0xC0,
};

// A keyboard with the LED page of its own (Num Lock, Caps Lock, Scroll Lock).
inline const Bytes kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, // Generic Desktop, Keyboard, Collection (Application)
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, //   Key codes, modifiers
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x08, 0x81, 0x02,             //   Input (Data, Variable, Absolute)
    0x05, 0x08, 0x19, 0x01, 0x29, 0x03, //   LED page, Num Lock .. Scroll Lock
    0x95, 0x03, 0x91, 0x02,             //   Output
    0x95, 0x05, 0x91, 0x01,             //   padding
    0xC0,
};

// Malformed descriptors, each refused for one reason.
inline const Bytes kTruncatedItem = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x26, 0xFF};
inline const Bytes kUnclosedCollection = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75,
                                          0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02};
inline const Bytes kEndWithoutCollection = {0x05, 0x0B, 0xC0};
inline const Bytes kHugeReportCount = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75,
                                       0x01, 0x97, 0xFF, 0xFF, 0xFF, 0x7F, // Report Count (2^31-1)
                                       0x09, 0x20, 0x81, 0x02, 0xC0};
inline const Bytes kReportTooLong = {0x05, 0x0B, 0x09, 0x05, 0xA1,
                                     0x01, 0x76, 0x00, 0x01, // Report Size (256)
                                     0x96, 0x00, 0x04,       // Report Count (1024)
                                     0x81, 0x01, 0xC0};
inline const Bytes kReportIdZero = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x00, 0xC0};
inline const Bytes kPopWithoutPush = {0x05, 0x0B, 0xB4, 0x09, 0x05, 0xA1, 0x01, 0xC0};
inline const Bytes kLongItemPastEnd = {0x05, 0x0B, 0xFE, 0x20, 0x01, 0x00, 0x00};
inline const Bytes kUsageRangeReversed = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x19, 0x2F, 0x29,
                                          0x20, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0xC0};

} // namespace vkx::handset::test
