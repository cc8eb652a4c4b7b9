// Network-layer values of the IP Helper rows: address origins, duplicate-address states,
// route protocols and origins, neighbour states.
#pragma once
#include "winnt.h"

// Unchanged is 16, well clear of the origins 0 to 4, so it can never be mistaken for a real
// origin.
typedef enum {
  IpPrefixOriginOther = 0,
  IpPrefixOriginManual,
  IpPrefixOriginWellKnown,
  IpPrefixOriginDhcp,
  IpPrefixOriginRouterAdvertisement,
  IpPrefixOriginUnchanged = 16
} NL_PREFIX_ORIGIN;

// The IpSuffixOrigin names restart at 0, so each one equals its Nlso twin; for example NlsoDhcp
// and IpSuffixOriginDhcp are both 3.
typedef enum {
  NlsoOther = 0,
  NlsoManual,
  NlsoWellKnown,
  NlsoDhcp,
  NlsoLinkLayerAddress,
  NlsoRandom,
  IpSuffixOriginOther = 0,
  IpSuffixOriginManual,
  IpSuffixOriginWellKnown,
  IpSuffixOriginDhcp,
  IpSuffixOriginLinkLayerAddress,
  IpSuffixOriginRandom,
  IpSuffixOriginUnchanged = 16
} NL_SUFFIX_ORIGIN;

// The two name sets restart at 0 and line up pairwise: NldsPreferred and IpDadStatePreferred are
// both 4.
typedef enum {
  NldsInvalid,
  NldsTentative,
  NldsDuplicate,
  NldsDeprecated,
  NldsPreferred,
  IpDadStateInvalid = 0,
  IpDadStateTentative,
  IpDadStateDuplicate,
  IpDadStateDeprecated,
  IpDadStatePreferred
} NL_DAD_STATE;

// Numbering starts at 1, not 0.
typedef enum {
  RouteProtocolOther = 1,
  RouteProtocolLocal = 2,
  RouteProtocolNetMgmt = 3,
  RouteProtocolIcmp = 4
} NL_ROUTE_PROTOCOL;

typedef enum { NlroManual, NlroWellKnown, NlroDHCP, NlroRouterAdvertisement, Nlro6to4 } NL_ROUTE_ORIGIN;

typedef enum {
  NlnsUnreachable,
  NlnsIncomplete,
  NlnsProbe,
  NlnsDelay,
  NlnsStale,
  NlnsReachable,
  NlnsPermanent,
  // NlnsMaximum is 7, the number of states before it, and is not a state itself.
  NlnsMaximum
} NL_NEIGHBOR_STATE;
