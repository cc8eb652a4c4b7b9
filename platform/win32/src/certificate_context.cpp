// Certificate contexts: one block holding a reference count, the context and the bytes.
#include <openssl/x509.h>
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"

using namespace kq::win32;

namespace {

// Allocated together with the encoded bytes, which sit directly after it, so one free releases
// everything; the context handed out points into this block.
struct ContextBlock {
  std::atomic<unsigned> references;
  CERT_CONTEXT context;
};

// Recovers the enclosing block from a context pointer by stepping back the field's offset; it is
// valid only for contexts made by CertCreateCertificateContext.
ContextBlock* block_of(PCCERT_CONTEXT context) {
  return reinterpret_cast<ContextBlock*>(reinterpret_cast<char*>(const_cast<PCERT_CONTEXT>(context)) -
                                         offsetof(ContextBlock, context));
}

}  // namespace

extern "C" {

PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encoding, const BYTE* bytes, DWORD size) {
  if (!(encoding & X509_ASN_ENCODING) || !bytes || size == 0)
    return fail(static_cast<DWORD>(E_INVALIDARG), static_cast<PCCERT_CONTEXT>(nullptr));
  const unsigned char* p = bytes;
  // Parsing only checks that the bytes start with a DER certificate; the parsed object is freed at
  // once and the context keeps the raw bytes.
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (!parsed) return fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), static_cast<PCCERT_CONTEXT>(nullptr));
  X509_free(parsed);
  void* memory = std::malloc(sizeof(ContextBlock) + size);
  if (!memory) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<PCCERT_CONTEXT>(nullptr));
  auto* block = new (memory) ContextBlock{};
  block->references = 1;
  auto* copy = reinterpret_cast<BYTE*>(block + 1);
  std::memcpy(copy, bytes, size);
  block->context.dwCertEncodingType = encoding;
  block->context.pbCertEncoded = copy;
  block->context.cbCertEncoded = size;
  return &block->context;
}

PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  // A null context passes through untouched; otherwise the same pointer comes back with one more
  // reference.
  if (context) block_of(context)->references.fetch_add(1);
  return context;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (!context) return TRUE;
  ContextBlock* block = block_of(context);
  // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
  // reference.
  if (block->references.fetch_sub(1) == 1) {
    block->~ContextBlock();
    std::free(block);
  }
  return TRUE;
}

}  // extern "C"
