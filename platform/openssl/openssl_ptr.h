// Owning pointers for OpenSSL objects, shared by the OpenSSL parts of the
// platform layer: each frees its object with the matching OpenSSL call.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace quelor::platform::ossl {

// Calls Free on the pointer it is given (OpenSSL's free calls accept null).
template <auto Free>
struct OsslDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslDeleter<Free>>;

inline void FreeX509Stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
inline void FreeX509StackShallow(STACK_OF(X509)* s) { sk_X509_free(s); }
inline void FreeCrlStack(STACK_OF(X509_CRL)* s) { sk_X509_CRL_pop_free(s, X509_CRL_free); }
inline void FreeCrlStackShallow(STACK_OF(X509_CRL)* s) { sk_X509_CRL_free(s); }
inline void FreeOpenSslMemory(void* p) { OPENSSL_free(p); }

using X509Ptr = OsslPtr<X509, X509_free>;
using CrlPtr = OsslPtr<X509_CRL, X509_CRL_free>;
using X509NamePtr = OsslPtr<X509_NAME, X509_NAME_free>;
using X509StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;
using EvpMdPtr = OsslPtr<EVP_MD, EVP_MD_free>;
using EvpMdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
// Stacks that own their elements, and stacks that only borrow them.
using X509StackPtr = OsslPtr<STACK_OF(X509), FreeX509Stack>;
using X509StackShallowPtr = OsslPtr<STACK_OF(X509), FreeX509StackShallow>;
using CrlStackPtr = OsslPtr<STACK_OF(X509_CRL), FreeCrlStack>;
using CrlStackShallowPtr = OsslPtr<STACK_OF(X509_CRL), FreeCrlStackShallow>;
// Memory that OpenSSL allocated for the caller.
template <typename T>
using OpenSslMemoryPtr = OsslPtr<T, FreeOpenSslMemory>;

}  // namespace quelor::platform::ossl
