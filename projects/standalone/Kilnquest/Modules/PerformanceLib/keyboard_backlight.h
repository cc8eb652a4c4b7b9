// The keyboard backlight through the laptop makers' interfaces: the ATK WMI class
// (AsusAtkWmi_WMNB), the power-management driver (\\.\IBMPmDrv) and the BFn WMI class
// with its BDat byte buffers. Each interface has a probe (does the machine have it, with a
// backlight behind it) and a setter that reads the brightness as a percentage, hands it
// to the caller's transform and writes back what the transform wants, in the
// interface's own steps, when it differs. Nothing here logs or throws: failures are
// false results.
//
// COM: the selector and the WMI setters enter the multithreaded apartment on their own
// thread for their own duration (a thread in a single-threaded apartment gets no setter,
// or false), and set the process's COM security when nobody has yet.
#pragma once
#include <cstdint>
#include <functional>

#include "wmi_client.h"

// Current brightness in percent -> wanted brightness in percent.
using BacklightTransform = std::function<uint32_t(uint32_t)>;
// True when the backlight now stands as the transform wants; empty: no backlight here.
using KeyboardBacklightSetter = std::function<bool(BacklightTransform)>;

// The setter of the first interface that answers its probe, when it reports a backlight;
// empty otherwise. The thread that builds the optimisation calls it once.
KeyboardBacklightSetter SelectKeyboardBacklightBackend();

// True when the interface answered; `present`: a keyboard backlight is behind it.
bool AsusAtkProbe(bool* present);
bool BfnProbe(bool* present);

bool AsusAtkSetBacklight(BacklightTransform transform);
bool IbmPmSetBacklight(BacklightTransform transform);
bool BfnSetBacklight(BacklightTransform transform);

// A BFn state as the read-state answer gives it, and what a write hands back.
struct BfnState {
  uint16_t status = 0;
  uint16_t word = 0;           // the supported-state mask, or the current state word
  uint8_t carried[3] = {};     // bytes 26 to 28
  uint8_t level = 0;           // byte 30: the steps above off, or the current level
  uint8_t last = 0;            // byte 31
};

// The request buffer (a VT_ARRAY | VT_UI1 vector of `length` bytes); empty when the array
// cannot be made.
Variant BfnBuildQueryRequest(uint32_t length, uint32_t subFunction);
Variant BfnBuildSetRequest(uint32_t length, const BfnState& state);
// The buffer length for a "MAX" qualifier: the value when it lies from 64 to 65536, else 4096.
uint32_t BfnBufferLength(int32_t max);
// The state word for a wanted percentage (at most 100) among the states of `mask`.
uint16_t BfnStateWord(uint32_t wanted, uint32_t mask);
