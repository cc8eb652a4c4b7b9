// The media radio manager (the Bluetooth one, {AFD198AC-...}): radio instances with
// their software and hardware switch states, and a connection point for
// IMediaRadioManagerNotifySink. Notifications arrive on a thread of the radio manager,
// never on the thread that made the change. Windows 7 has no such class
// (REGDB_E_CLASSNOTREG). IRadioInstance::SetRadioState takes DRS_RADIO_ON or
// DRS_SW_RADIO_OFF (the software switch), E_INVALIDARG otherwise; GetRadioInstances
// answers the radios whose adapters run now (a snapshot; each instance reads and switches
// the machine's radio when asked).
//
// Windows's declarations are those of platform/sdk_gaps, the one copy the Windows header
// check also compiles the product against; the stand-in adds the identifiers' values and
// the class it registers.
#pragma once
#include <windows.h>
// Windows's winnt.h declares it; the gap header's declarations use it.
#ifndef EXTERN_C
#define EXTERN_C extern "C"
#endif
#include "../../sdk_gaps/radiomgr.h"

DEFINE_GUID(CLSID_BluetoothRadioManager, 0xAFD198AC, 0x5F30, 0x4E89, 0xA7, 0x89, 0x5D, 0xDF, 0x60, 0xA6, 0x93, 0x66);
DEFINE_GUID(IID_IMediaRadioManager, 0x6CFDCAB5, 0xFC47, 0x42A5, 0x92, 0x41, 0x07, 0x4B, 0x58, 0x83, 0x0E, 0x73);
DEFINE_GUID(IID_IRadioInstanceCollection, 0xE5791FAE, 0x5665, 0x4E0C, 0x95, 0xBE, 0x5F, 0xDE, 0x31, 0x64, 0x41, 0x85);
DEFINE_GUID(IID_IRadioInstance, 0x70AA1C9E, 0xF2B4, 0x4C61, 0x86, 0xD3, 0x6B, 0x9F, 0xB7, 0x5F, 0xD1, 0xA2);
DEFINE_GUID(IID_IMediaRadioManagerNotifySink, 0x89D81F5F, 0xC147, 0x49ED, 0xA1, 0x1C, 0x77, 0xB2, 0x0C, 0x31, 0xE7, 0xC9);
