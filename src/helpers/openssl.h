// Owning pointers for the OpenSSL types the system uses.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace helpers {

template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSslDeleter<X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;

// The text of the oldest error on OpenSSL's error queue (and clears the queue), or
// `fallback` when the queue is empty.
std::string OpenSslErrorText(const char* fallback);

// A read-only memory BIO over the text, which must outlive it; null when OpenSSL has no memory.
BioPtr MemoryBio(std::string_view text);

// Everything written to a memory BIO, as a string.
std::string BioContents(BIO* bio);

}  // namespace helpers
