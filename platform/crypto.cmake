# Cryptography over OpenSSL 3: provider contexts (a pool of library contexts),
# hashing, signed messages and certificate stores. chain.cmake adds the
# revocation service, the chain engine and the store file reader.
add_library(quelor_platform_crypto STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crypto_openssl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/libctx_pool.cpp
)
target_link_libraries(quelor_platform_crypto PUBLIC quelor_platform_base OpenSSL::Crypto)
