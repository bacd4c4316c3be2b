# The OpenSSL CryptoApi over the fixtures in tests/data/pki, and its doubles.
quelor_add_test(crypto_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crypto_message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto_provider_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto_hash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto_fault_test.cpp
  LIBS quelor_platform_crypto
  PROPERTIES LABELS crypto)
