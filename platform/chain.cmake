# Revocation service, chain engine and the revocation store file: parts of the
# OpenSSL CryptoApi.
target_sources(quelor_platform_crypto PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/revocation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_file.cpp
)
