// Schannel's context attributes: the peer's certificate of a TLS session
// (QueryContextAttributesW, sspi.h).
#pragma once
#include "wincrypt.h"
#include "sspi.h"

#define SECPKG_ATTR_REMOTE_CERT_CONTEXT 0x53

// Not Windows's: the TLS back end libcurl names for the sessions this platform's Schannel
// reads (libcurl's CURLSSLBACKEND_OPENSSL). Code that checks libcurl's back end before it
// reads a session through SSPI accepts this one beside CURLSSLBACKEND_SCHANNEL.
#define KQ_SCHANNEL_CURL_SSLBACKEND 1
