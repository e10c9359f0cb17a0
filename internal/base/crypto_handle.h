// Owning handles for OpenSSL objects, for the sources of the crypto module
// (the node's only code that includes OpenSSL's headers):
// OpenSslHandle<EVP_PKEY, EVP_PKEY_free> frees its object with the
// library's matching function.
#pragma once

#include <memory>

namespace orv::base {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using OpenSslHandle = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace orv::base
