// The Native Wi-Fi client API over the machine's Wi-Fi radios. The WLAN AutoConfig
// service (WlanSvc) must run for a client handle to open. Each Wi-Fi adapter whose device
// runs is one interface (GUID = its NetCfgInstanceId, description = its device
// description); a disabled adapter has none. Memory handed out is freed with
// WlanFreeMemory. Errors are returned, not set as the last error.
#pragma once
#include "windows.h"

// WLAN_API_VERSION resolves to version 2, the newer of the two versions WlanOpenHandle accepts;
// the version actually agreed comes back through pdwNegotiatedVersion.
#define WLAN_API_VERSION_1_0 0x00000001
#define WLAN_API_VERSION_2_0 0x00000002
#define WLAN_API_VERSION WLAN_API_VERSION_2_0

// strProfileName and strInterfaceDescription are WCHAR arrays of this length, so a terminated name
// fits at most 255 characters.
#define WLAN_MAX_NAME_LENGTH 256
#define WLAN_MAX_PHY_TYPE_NUMBER 8
// ucSSID holds raw bytes counted by uSSIDLength, not a terminated string: a 32-byte SSID fills the
// array with no room for a terminator, so copy exactly uSSIDLength bytes.
#define DOT11_SSID_MAX_LENGTH 32

// These two are output bits in WLAN_AVAILABLE_NETWORK.dwFlags.
#define WLAN_AVAILABLE_NETWORK_CONNECTED 0x00000001
#define WLAN_AVAILABLE_NETWORK_HAS_PROFILE 0x00000002
// These are input bits for the dwFlags of WlanGetAvailableNetworkList; they reuse the values 1 and
// 2 of the output bits above, so the two sets must not be mixed.
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES 0x00000001
#define WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_MANUAL_HIDDEN_PROFILES 0x00000002

// The radio is off: no scan results, no connection.
#define ERROR_NDIS_DOT11_POWER_STATE_INVALID 0x80342002L

typedef DWORD WLAN_REASON_CODE;
typedef ULONG WLAN_SIGNAL_QUALITY;

// isState in WLAN_INTERFACE_INFO and WLAN_CONNECTION_ATTRIBUTES carries these values, as does the
// data of wlan_intf_opcode_interface_state.
typedef enum _WLAN_INTERFACE_STATE {
  wlan_interface_state_not_ready = 0,
  wlan_interface_state_connected = 1,
  wlan_interface_state_ad_hoc_network_formed = 2,
  wlan_interface_state_disconnecting = 3,
  wlan_interface_state_disconnected = 4,
  wlan_interface_state_associating = 5,
  wlan_interface_state_discovering = 6,
  wlan_interface_state_authenticating = 7
} WLAN_INTERFACE_STATE;

typedef struct _WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
  WLAN_INTERFACE_STATE isState;
} WLAN_INTERFACE_INFO, *PWLAN_INTERFACE_INFO;

// The list is a header followed by a variable array: InterfaceInfo is declared with one element,
// but dwNumberOfItems entries follow in the same block. With 2 interfaces, read InterfaceInfo[0]
// and [1], and bound loops by dwNumberOfItems, not sizeof.
typedef struct _WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_INTERFACE_INFO InterfaceInfo[1];
} WLAN_INTERFACE_INFO_LIST, *PWLAN_INTERFACE_INFO_LIST;

typedef struct _DOT11_SSID {
  ULONG uSSIDLength;
  UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
} DOT11_SSID, *PDOT11_SSID;

// Six bytes, as in dot11Bssid of WLAN_ASSOCIATION_ATTRIBUTES.
typedef UCHAR DOT11_MAC_ADDRESS[6];

typedef enum _DOT11_BSS_TYPE {
  dot11_BSS_type_infrastructure = 1,
  dot11_BSS_type_independent = 2,
  dot11_BSS_type_any = 3
} DOT11_BSS_TYPE;

// unknown and any share the value 0, so a switch cannot list both as cases. No entry has the value
// 9: he jumps to 10.
typedef enum _DOT11_PHY_TYPE {
  dot11_phy_type_unknown = 0,
  dot11_phy_type_any = 0,
  dot11_phy_type_fhss = 1,
  dot11_phy_type_dsss = 2,
  dot11_phy_type_irbaseband = 3,
  dot11_phy_type_ofdm = 4,
  dot11_phy_type_hrdsss = 5,
  dot11_phy_type_erp = 6,
  dot11_phy_type_ht = 7,
  dot11_phy_type_vht = 8,
  dot11_phy_type_he = 10
} DOT11_PHY_TYPE;

typedef enum _DOT11_AUTH_ALGORITHM {
  DOT11_AUTH_ALGO_80211_OPEN = 1,
  DOT11_AUTH_ALGO_80211_SHARED_KEY = 2,
  DOT11_AUTH_ALGO_WPA = 3,
  DOT11_AUTH_ALGO_WPA_PSK = 4,
  DOT11_AUTH_ALGO_WPA_NONE = 5,
  DOT11_AUTH_ALGO_RSNA = 6,
  DOT11_AUTH_ALGO_RSNA_PSK = 7,
  DOT11_AUTH_ALGO_WPA3 = 8,
  DOT11_AUTH_ALGO_WPA3_SAE = 9,
  DOT11_AUTH_ALGO_OWE = 10,
  DOT11_AUTH_ALGO_WPA3_ENT = 11
} DOT11_AUTH_ALGORITHM;

// The values are not a contiguous range (3 is absent and WEP is 0x101), so they cannot index a
// table directly.
typedef enum _DOT11_CIPHER_ALGORITHM {
  DOT11_CIPHER_ALGO_NONE = 0x00,
  DOT11_CIPHER_ALGO_WEP40 = 0x01,
  DOT11_CIPHER_ALGO_TKIP = 0x02,
  DOT11_CIPHER_ALGO_CCMP = 0x04,
  DOT11_CIPHER_ALGO_WEP104 = 0x05,
  DOT11_CIPHER_ALGO_WEP = 0x101
} DOT11_CIPHER_ALGORITHM;

// Only the first uNumberOfPhyTypes entries of dot11PhyTypes are meaningful, at most
// WLAN_MAX_PHY_TYPE_NUMBER (8); bMorePhyTypes marks that more types existed than fit.
typedef struct _WLAN_AVAILABLE_NETWORK {
  WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
  DOT11_SSID dot11Ssid;
  DOT11_BSS_TYPE dot11BssType;
  ULONG uNumberOfBssids;
  BOOL bNetworkConnectable;
  WLAN_REASON_CODE wlanNotConnectableReason;
  ULONG uNumberOfPhyTypes;
  DOT11_PHY_TYPE dot11PhyTypes[WLAN_MAX_PHY_TYPE_NUMBER];
  BOOL bMorePhyTypes;
  WLAN_SIGNAL_QUALITY wlanSignalQuality;
  BOOL bSecurityEnabled;
  DOT11_AUTH_ALGORITHM dot11DefaultAuthAlgorithm;
  DOT11_CIPHER_ALGORITHM dot11DefaultCipherAlgorithm;
  DWORD dwFlags;
  DWORD dwReserved;
} WLAN_AVAILABLE_NETWORK, *PWLAN_AVAILABLE_NETWORK;

// This list uses the same layout as WLAN_INTERFACE_INFO_LIST: dwNumberOfItems networks follow the
// header in one block.
typedef struct _WLAN_AVAILABLE_NETWORK_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_AVAILABLE_NETWORK Network[1];
} WLAN_AVAILABLE_NETWORK_LIST, *PWLAN_AVAILABLE_NETWORK_LIST;

// The values are numbered 0 through 5 by position, so inserting an entry would shift every later
// value; invalid (5) marks the end.
typedef enum _WLAN_CONNECTION_MODE {
  wlan_connection_mode_profile = 0,
  wlan_connection_mode_temporary_profile,
  wlan_connection_mode_discovery_secure,
  wlan_connection_mode_discovery_unsecure,
  wlan_connection_mode_auto,
  wlan_connection_mode_invalid
} WLAN_CONNECTION_MODE;

// The struct is incomplete here, so a client cannot build one; pDesiredBssidList can only take a
// pointer it already has, such as null.
typedef struct _DOT11_BSSID_LIST DOT11_BSSID_LIST, *PDOT11_BSSID_LIST;

typedef struct _WLAN_CONNECTION_PARAMETERS {
  WLAN_CONNECTION_MODE wlanConnectionMode;
  LPCWSTR strProfile;
  PDOT11_SSID pDot11Ssid;
  PDOT11_BSSID_LIST pDesiredBssidList;
  DOT11_BSS_TYPE dot11BssType;
  DWORD dwFlags;
} WLAN_CONNECTION_PARAMETERS, *PWLAN_CONNECTION_PARAMETERS;

// Only autoconf_start and autoconf_end are given values; the rest count up from 0 by position. For
// example, radio_state is 4, interface_state is 6 and current_connection is 7, so reordering would
// change what WlanQueryInterface is asked for.
typedef enum _WLAN_INTF_OPCODE {
  wlan_intf_opcode_autoconf_start = 0x000000000,
  wlan_intf_opcode_autoconf_enabled,
  wlan_intf_opcode_background_scan_enabled,
  wlan_intf_opcode_media_streaming_mode,
  wlan_intf_opcode_radio_state,
  wlan_intf_opcode_bss_type,
  wlan_intf_opcode_interface_state,
  wlan_intf_opcode_current_connection,
  wlan_intf_opcode_channel_number,
  wlan_intf_opcode_supported_infrastructure_auth_cipher_pairs,
  wlan_intf_opcode_supported_adhoc_auth_cipher_pairs,
  wlan_intf_opcode_supported_country_or_region_string_list,
  wlan_intf_opcode_current_operation_mode,
  wlan_intf_opcode_supported_safe_mode,
  wlan_intf_opcode_certified_safe_mode,
  wlan_intf_opcode_hosted_network_capable,
  wlan_intf_opcode_management_frame_protection_capable,
  wlan_intf_opcode_autoconf_end = 0x0fffffff
} WLAN_INTF_OPCODE;

// WlanQueryInterface reports one of these through its last parameter, saying whether the value may
// only be read or was set by group policy or by the user.
typedef enum _WLAN_OPCODE_VALUE_TYPE {
  wlan_opcode_value_type_query_only = 0,
  wlan_opcode_value_type_set_by_group_policy,
  wlan_opcode_value_type_set_by_user,
  wlan_opcode_value_type_invalid
} WLAN_OPCODE_VALUE_TYPE, *PWLAN_OPCODE_VALUE_TYPE;

typedef enum _DOT11_RADIO_STATE {
  dot11_radio_state_unknown = 0,
  dot11_radio_state_on,
  dot11_radio_state_off
} DOT11_RADIO_STATE;

#define WLAN_MAX_PHY_INDEX 64

// Each PHY reports its software switch and its hardware switch separately.
typedef struct _WLAN_PHY_RADIO_STATE {
  DWORD dwPhyIndex;
  DOT11_RADIO_STATE dot11SoftwareRadioState;
  DOT11_RADIO_STATE dot11HardwareRadioState;
} WLAN_PHY_RADIO_STATE, *PWLAN_PHY_RADIO_STATE;

// Unlike the lists, the whole array sits inside the struct; only the first dwNumberOfPhys of its
// 64 entries count.
typedef struct _WLAN_RADIO_STATE {
  DWORD dwNumberOfPhys;
  WLAN_PHY_RADIO_STATE PhyRadioState[WLAN_MAX_PHY_INDEX];
} WLAN_RADIO_STATE, *PWLAN_RADIO_STATE;

typedef struct _WLAN_ASSOCIATION_ATTRIBUTES {
  DOT11_SSID dot11Ssid;
  DOT11_BSS_TYPE dot11BssType;
  DOT11_MAC_ADDRESS dot11Bssid;
  DOT11_PHY_TYPE dot11PhyType;
  ULONG uDot11PhyIndex;
  WLAN_SIGNAL_QUALITY wlanSignalQuality;
  ULONG ulRxRate;
  ULONG ulTxRate;
} WLAN_ASSOCIATION_ATTRIBUTES, *PWLAN_ASSOCIATION_ATTRIBUTES;

typedef struct _WLAN_SECURITY_ATTRIBUTES {
  BOOL bSecurityEnabled;
  BOOL bOneXEnabled;
  DOT11_AUTH_ALGORITHM dot11AuthAlgorithm;
  DOT11_CIPHER_ALGORITHM dot11CipherAlgorithm;
} WLAN_SECURITY_ATTRIBUTES, *PWLAN_SECURITY_ATTRIBUTES;

// The association and security parts are embedded by value, so a single WlanFreeMemory call on the
// returned pointer releases all of it.
typedef struct _WLAN_CONNECTION_ATTRIBUTES {
  WLAN_INTERFACE_STATE isState;
  WLAN_CONNECTION_MODE wlanConnectionMode;
  WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
  WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
  WLAN_SECURITY_ATTRIBUTES wlanSecurityAttributes;
} WLAN_CONNECTION_ATTRIBUTES, *PWLAN_CONNECTION_ATTRIBUTES;

// Version 1 or 2; ERROR_SERVICE_NOT_ACTIVE while WlanSvc is not running.
WINBASEAPI DWORD WINAPI WlanOpenHandle(DWORD dwClientVersion, PVOID pReserved, PDWORD pdwNegotiatedVersion,
                                       PHANDLE phClientHandle);
WINBASEAPI DWORD WINAPI WlanCloseHandle(HANDLE hClientHandle, PVOID pReserved);
// This frees the blocks handed out by WlanEnumInterfaces, WlanGetAvailableNetworkList and
// WlanQueryInterface. Freeing a list also frees its trailing entries, since they share the block.
WINBASEAPI VOID WINAPI WlanFreeMemory(PVOID pMemory);
// On success, *ppInterfaceList owns memory for WlanFreeMemory. With every adapter disabled,
// dwNumberOfItems is 0.
WINBASEAPI DWORD WINAPI WlanEnumInterfaces(HANDLE hClientHandle, PVOID pReserved,
                                           PWLAN_INTERFACE_INFO_LIST* ppInterfaceList);
// The networks in range, the connected one flagged; ERROR_NDIS_DOT11_POWER_STATE_INVALID
// while the radio is off.
WINBASEAPI DWORD WINAPI WlanGetAvailableNetworkList(HANDLE hClientHandle, const GUID* pInterfaceGuid, DWORD dwFlags,
                                                    PVOID pReserved,
                                                    PWLAN_AVAILABLE_NETWORK_LIST* ppAvailableNetworkList);
// Profile mode only (the profile is the network's SSID); the connection is made before
// the call returns.
WINBASEAPI DWORD WINAPI WlanConnect(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                                    const WLAN_CONNECTION_PARAMETERS* pConnectionParameters, PVOID pReserved);
// The interface is named by an InterfaceGuid from WlanEnumInterfaces, as in WlanConnect.
WINBASEAPI DWORD WINAPI WlanDisconnect(HANDLE hClientHandle, const GUID* pInterfaceGuid, PVOID pReserved);
// wlan_intf_opcode_radio_state (WLAN_RADIO_STATE), wlan_intf_opcode_interface_state
// (WLAN_INTERFACE_STATE) and wlan_intf_opcode_current_connection (WLAN_CONNECTION_ATTRIBUTES;
// ERROR_INVALID_STATE while not connected); others ERROR_NOT_SUPPORTED.
WINBASEAPI DWORD WINAPI WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode,
                                           PVOID pReserved, PDWORD pdwDataSize, PVOID* ppData,
                                           PWLAN_OPCODE_VALUE_TYPE pWlanOpcodeValueType);
