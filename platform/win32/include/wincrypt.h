// CryptoAPI, as far as random bytes and certificate contexts go: a verify context of a
// base provider gives CryptGenRandom, which reads the kernel's random source. Key
// containers do not exist.
#pragma once
#include "winnt.h"

typedef ULONG_PTR HCRYPTPROV;

#define MS_DEF_PROV_W L"Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_W L"Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_W L"Microsoft Strong Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_W L"Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_DEF_PROV MS_DEF_PROV_W

#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24

#define CRYPT_VERIFYCONTEXT 0xF0000000
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

#define NTE_BAD_FLAGS ((HRESULT)0x80090009L)
#define NTE_BAD_KEYSET ((HRESULT)0x80090016L)
#define NTE_PROV_TYPE_NOT_DEF ((HRESULT)0x80090017L)
#define NTE_KEYSET_NOT_DEF ((HRESULT)0x80090019L)
#define NTE_PROV_TYPE_NO_MATCH ((HRESULT)0x8009001BL)

// pszProvider null: the type's default provider. Without CRYPT_VERIFYCONTEXT a key
// container is asked for, and there is none (NTE_BAD_KEYSET).
WINBASEAPI BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                            DWORD dwProvType, DWORD dwFlags);
WINBASEAPI BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
WINBASEAPI BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// Certificate contexts: the encoding and the DER bytes of one certificate. The decoded
// form (pCertInfo) and stores (hCertStore) are not provided: both are null. The machine's
// root store, which every TLS client of the machine trusts, is kept by the machine
// (`kqmachine cert add-root`).
typedef void* HCERTSTORE;
typedef struct _CERT_INFO CERT_INFO, *PCERT_INFO;

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

#define CRYPT_E_ASN1_BADTAG ((HRESULT)0x8009310BL)

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// A context of its own copy of the bytes: null with E_INVALIDARG without
// X509_ASN_ENCODING, CRYPT_E_ASN1_BADTAG when the bytes are no DER certificate.
WINBASEAPI PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                              DWORD cbCertEncoded);
// Another reference to the same context.
WINBASEAPI PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Drops one reference; the last frees the context. TRUE, also for null.
WINBASEAPI BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
