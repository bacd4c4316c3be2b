# Verifier object, Base64 decoding and signing date conversion.
quelor_add_test(verify_base64_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/verify_base64_test.cpp
  LIBS quelor_verify)
quelor_add_test(verify_signing_date_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/verify_signing_date_test.cpp
  LIBS quelor_verify)
quelor_add_test(verify_cryptography_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/verify_cryptography_test.cpp
  LIBS quelor_verify)
