# The verification pipeline: over a programmable double, and over the OpenSSL
# platform with the test PKIs.
quelor_add_test(pipeline_mock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_mock_test.cpp
  LIBS quelor_verify)
quelor_add_test(pipeline_openssl_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_openssl_test.cpp
  LIBS quelor_verify quelor_platform_crypto OpenSSL::Crypto)
