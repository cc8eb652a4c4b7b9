/*
 * Implements three keyboard-backlight back-ends. Each has a probe and a setter; the setter turns
 * the hardware level into a percentage, passes it to the caller's transform and writes back only
 * an answer that differs. Two back-ends use WMI in ROOT\WMI, run inside BacklightCom so COM is
 * ready, and run inside Guarded so any exception becomes false. The third talks to a driver
 * through DeviceIoControl. The BFn probe stores the maximum level and the level mask that its
 * setter later reads, so the selector must probe before that setter runs.
 */
#include "keyboard_backlight.h"

#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "mta_scope.h"

namespace {

constexpr wchar_t kNamespace[] = L"ROOT\\WMI";
constexpr wchar_t kAtkQuery[] = L"SELECT * FROM AsusAtkWmi_WMNB";
constexpr int32_t kAtkBacklight = 0x00050021;
constexpr uint32_t kAtkPresence = 0x00FF0000;
constexpr int32_t kAtkControl = 0x80;

constexpr wchar_t kPmDevice[] = L"\\\\.\\IBMPmDrv";
constexpr DWORD kPmRead = 0x00222680;
constexpr DWORD kPmWrite = 0x00222684;
constexpr DWORD kPmPresence = 0x200;

constexpr wchar_t kBfnQuery[] = L"SELECT * FROM BFn";
constexpr wchar_t kBfnBufferClass[] = L"BDat";
constexpr uint32_t kBfnReadCapabilities = 0, kBfnReadState = 1, kBfnWriteState = 2;

// The interface's capabilities, written by its probe before any setter runs.
std::atomic<uint32_t> bfnMaxLevel{0};
std::atomic<uint32_t> bfnLevelMask{0};

// COM for a setter or the selector: the multithreaded apartment and the process's
// security, undone on the same thread.
class BacklightCom {
 public:
  BacklightCom() {
    // Without the apartment, no security call is made and ready stays false.
    if (FAILED(com_.result())) return;
    HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // RPC_E_TOO_LATE means the process's security was set earlier; COM is still usable, so it
    // counts as ready.
    ready_ = SUCCEEDED(security) || security == RPC_E_TOO_LATE;
  }
  bool ready() const { return ready_; }

 private:
  MtaScope com_;
  bool ready_ = false;
};

// Runs `body`; false for any failure it raises.
template <class Body>
bool Guarded(Body&& body) {
  // Catches _com_error, standard and any other exceptions alike, so callers see only a bool.
  try {
    return body();
  } catch (const _com_error&) {
  } catch (const std::exception&) {
  } catch (...) {
  }
  return false;
}

uint32_t AtkDeviceStatus(const WmiServices& services, const WmiObject& atk) {
  WmiMethodParams params;
  params.Add(L"Device_ID", Variant::Int32(kAtkBacklight));
  // Asks the DSTS method for the backlight device's status word. Callers read its low byte as the
  // level and higher bits for presence.
  return VariantToUInt32(WmiGetProperty(WmiExecMethod(services, atk, L"DSTS", params), L"device_status"));
}

// The driver's device; INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE OpenPmDriver() {
  return CreateFileW(kPmDevice, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

bool PmRead(HANDLE device, DWORD& result) {
  DWORD input = 0, returned = 0;
  return DeviceIoControl(device, kPmRead, &input, sizeof input, &result, sizeof result, &returned, nullptr) != FALSE;
}

// One BFn interface as a call sees it: the buffer class, the buffer length and the
// interface's instance, kept for a second call.
class BfnInterface {
 public:
  explicit BfnInterface(WmiServices services) : services_(std::move(services)) {
    buffers_ = WmiGetObject(services_, kBfnBufferClass);
    // A GetBytesMax result outside 64 to 65536 falls back to 4096 bytes per request.
    length_ = BfnBufferLength(VariantToInt32(WmiGetBytesMax(buffers_)));
    instance_ = WmiQueryFirst(services_, kBfnQuery);
  }
  uint32_t length() const { return length_; }

  BfnState Call(const Variant& request) {
    WmiObject buffer = WmiSpawnInstance(buffers_);
    WmiPutProperty(buffer, L"Bytes", request);
    WmiMethodParams params;
    params.Add(L"Data", WmiObjectToVariant(buffer));
    WmiObject out = WmiExecMethod(services_, instance_, L"DoBFn", params);
    Variant bytes = WmiGetProperty(WmiGetEmbeddedObject(out, L"Data"), L"Bytes");
    return Parse(bytes);
  }

 private:
  static BfnState Parse(Variant& bytes) {
    SAFEARRAY* array = (bytes.type() & VT_ARRAY) ? bytes.get()->parray : nullptr;
    LONG lower = 0, upper = -1;
    // Accepts only a one-dimensional byte array of at least 41 elements, since offsets up to 31
    // are read. Anything else raises a _com_error, which Guarded turns into false.
    if (!array || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1 ||
        FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)) ||
        static_cast<int64_t>(upper) - lower < 40)
      _com_issue_error(E_INVALIDARG);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) _com_issue_error(E_INVALIDARG);
    const auto* answer = static_cast<const uint8_t*>(data);
    BfnState state;
    // The status comes from bytes 20 and 21 and the word from bytes 24 and 25, copied in host byte
    // order.
    std::memcpy(&state.status, answer + 20, 2);
    std::memcpy(&state.word, answer + 24, 2);
    std::memcpy(state.carried, answer + 26, 3);
    state.level = answer[30];
    state.last = answer[31];
    SafeArrayUnaccessData(array);
    return state;
  }

  WmiServices services_;
  WmiObject buffers_;
  WmiObject instance_;
  uint32_t length_ = 4096;
};

// The request vector: zeros, then what `fill` writes into the bytes.
template <class Fill>
Variant BfnRequest(uint32_t length, Fill&& fill) {
  Variant request;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, length);
  if (!array) return request;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    SafeArrayDestroy(array);
    return request;
  }
  auto* bytes = static_cast<uint8_t*>(data);
  std::memset(bytes, 0, length);
  const uint8_t header[4] = {0x04, 0x00, 0x0B, 0x00};
  std::memcpy(bytes, header, sizeof header);
  fill(bytes);
  SafeArrayUnaccessData(array);
  request.get()->vt = VT_ARRAY | VT_UI1;
  request.get()->parray = array;
  return request;
}

void PutSubFunction(uint8_t* bytes, uint32_t subFunction) {
  // The sub-function goes into bytes 4 to 7, least significant byte first, right after the four
  // header bytes.
  const uint8_t le[4] = {static_cast<uint8_t>(subFunction), static_cast<uint8_t>(subFunction >> 8),
                         static_cast<uint8_t>(subFunction >> 16), static_cast<uint8_t>(subFunction >> 24)};
  std::memcpy(bytes + 4, le, 4);
}

}  // namespace

uint32_t BfnBufferLength(int32_t max) {
  const uint32_t value = static_cast<uint32_t>(max);
  // The cast turns negative values into huge ones: -1 becomes 4294967295 and yields 4096.
  return value >= 64 && value <= 65536 ? value : 4096;
}

uint16_t BfnStateWord(uint32_t wanted, uint32_t mask) {
  // Below 25 percent the word is 0x0001. The setter reads this back as 0 percent, since it matches
  // none of its bits.
  if (wanted < 25) return 0x0001;
  // Example: wanted 50 gives step 1 << 6 = 0x0040. If the mask lacks it, 0x0080, then 0x0020, then
  // 0x0010 are tried; with none present, 0x0040 is returned anyway.
  const uint32_t step = 1u << (wanted / 25 + 4);
  for (uint32_t candidate : {step, step * 2, step / 2, 0x0010u})
    if (mask & candidate) return static_cast<uint16_t>(candidate);
  return static_cast<uint16_t>(step);
}

Variant BfnBuildQueryRequest(uint32_t length, uint32_t subFunction) {
  return BfnRequest(length, [&](uint8_t* bytes) { PutSubFunction(bytes, subFunction); });
}

Variant BfnBuildSetRequest(uint32_t length, const BfnState& state) {
  return BfnRequest(length, [&](uint8_t* bytes) {
    PutSubFunction(bytes, kBfnWriteState);
    // The word goes out low byte first at bytes 8 and 9, the carried bytes at 10 to 12, the level
    // at 14 and the last byte at 15; byte 13 stays zero.
    bytes[8] = static_cast<uint8_t>(state.word);
    bytes[9] = static_cast<uint8_t>(state.word >> 8);
    bytes[10] = state.carried[0];
    bytes[11] = state.carried[1];
    bytes[12] = state.carried[2];
    bytes[14] = state.level;
    bytes[15] = state.last;
  });
}

bool AsusAtkProbe(bool* present) {
  return Guarded([&] {
    WmiServices services = WmiConnect(kNamespace);
    uint32_t status = AtkDeviceStatus(services, WmiQueryFirst(services, kAtkQuery));
    *present = (status & kAtkPresence) != 0;
    return true;
  });
}

bool BfnProbe(bool* present) {
  return Guarded([&] {
    BfnInterface bfn(WmiConnect(kNamespace));
    BfnState capabilities = bfn.Call(BfnBuildQueryRequest(bfn.length(), kBfnReadCapabilities));
    // Stored for BfnSetBacklight, which cannot convert levels without them.
    bfnMaxLevel = capabilities.level;
    bfnLevelMask = capabilities.word;
    *present = capabilities.status == 0 && (bfnMaxLevel != 0 || (bfnLevelMask & 0x01F0) != 0);
    return true;
  });
}

bool AsusAtkSetBacklight(BacklightTransform transform) {
  BacklightCom com;
  if (!com.ready()) return false;
  return Guarded([&] {
    WmiServices services = WmiConnect(kNamespace);
    WmiObject atk = WmiQueryFirst(services, kAtkQuery);
    // The low byte is a step from 0 to 3; step 2 reads as 66 percent.
    const uint32_t current = (AtkDeviceStatus(services, atk) & 0xFF) * 100 / 3;
    uint32_t wanted = transform(current);
    if (wanted != current) {
      wanted = std::min<uint32_t>(wanted, 100);
      WmiMethodParams params;
      params.Add(L"Device_ID", Variant::Int32(kAtkBacklight));
      // Percent turns back into a step by dividing by 33. For example, 50 becomes step 1, written
      // as kAtkControl plus 1. The next read shows 33, which is below the 50 limit, so no further
      // write follows.
      params.Add(L"Control_status", Variant::Int32(kAtkControl + static_cast<int32_t>(wanted / 33)));
      WmiExecMethod(services, atk, L"DEVS", params);
    }
    return true;
  });
}

bool IbmPmSetBacklight(BacklightTransform transform) {
  HANDLE device = OpenPmDriver();
  if (device == INVALID_HANDLE_VALUE) return false;
  DWORD result = 0;
  bool done = false;
  if (PmRead(device, result)) {
    // The low two bits are the step; step 1 reads as 50 percent.
    const uint32_t current = (result & 3) * 50;
    const uint32_t wanted = transform(current);
    if (wanted != current) {
      // Rounds to the nearest step: 50 gives (50+25)/50 = 1, and 24 gives 0.
      DWORD level = (wanted + 25) / 50, returned = 0;
      done = DeviceIoControl(device, kPmWrite, &level, sizeof level, nullptr, 0, &returned, nullptr) != FALSE;
    } else {
      done = true;
    }
  }
  CloseHandle(device);
  return done;
}

bool BfnSetBacklight(BacklightTransform transform) {
  BacklightCom com;
  if (!com.ready()) return false;
  return Guarded([&] {
    BfnInterface bfn(WmiConnect(kNamespace));
    BfnState state = bfn.Call(BfnBuildQueryRequest(bfn.length(), kBfnReadState));
    if (state.status != 0) return false;
    const uint32_t maxLevel = bfnMaxLevel, mask = bfnLevelMask;
    uint32_t current = 0;
    if (maxLevel != 0) {
      // With a maximum of 3 and level 2, this reads 66 percent.
      current = state.level * 100u / maxLevel;
    } else {
      // Without a maximum, the highest set bit of the state word picks the percentage; no set bit
      // leaves 0.
      for (auto [bit, percent] : {std::pair{0x0100u, 100u}, {0x0080u, 75u}, {0x0040u, 50u}, {0x0020u, 25u}})
        if (state.word & bit) {
          current = percent;
          break;
        }
    }
    uint32_t wanted = transform(current);
    // An unchanged value counts as success without a second call.
    if (wanted == current) return true;
    wanted = std::min<uint32_t>(wanted, 100);
    // Example: maxLevel 3 and 50 percent write level 1 (150/100 truncated). Otherwise BfnStateWord
    // picks the word, and the other fields keep what the read returned.
    if (maxLevel != 0)
      state.level = static_cast<uint8_t>(wanted * maxLevel / 100);
    else
      state.word = BfnStateWord(wanted, mask);
    return bfn.Call(BfnBuildSetRequest(bfn.length(), state)).status == 0;
  });
}

// The probes run in a fixed order, and the first interface that answers decides, even when it
// reports no backlight. BFn is tried only when the ATK probe fails and the driver cannot be opened
// or read.
KeyboardBacklightSetter SelectKeyboardBacklightBackend() {
  BacklightCom com;
  if (!com.ready()) return {};
  bool present = false;
  if (AsusAtkProbe(&present)) return present ? KeyboardBacklightSetter(AsusAtkSetBacklight) : KeyboardBacklightSetter();
  HANDLE device = OpenPmDriver();
  if (device != INVALID_HANDLE_VALUE) {
    DWORD result = 0;
    bool read = PmRead(device, result);
    CloseHandle(device);
    if (read) return (result & kPmPresence) ? KeyboardBacklightSetter(IbmPmSetBacklight) : KeyboardBacklightSetter();
  }
  if (BfnProbe(&present) && present) return KeyboardBacklightSetter(BfnSetBacklight);
  return {};
}
