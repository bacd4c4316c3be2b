# The verification request and the error report.
quelor_add_test(request_error_report_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_error_report_test.cpp
  LIBS quelor_protocol)
# DATA over scripted connections with the OpenSSL layer and the test PKI.
quelor_add_test(request_data_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_data_test.cpp
  LIBS quelor_protocol
  PROPERTIES ENVIRONMENT "SSL_CERT_FILE=${CMAKE_SOURCE_DIR}/tests/data/pki/root.pem")
# Whole verifications against quelor-service with the loopback revocation
# servers, which hold the fixture ports.
if(TARGET quelor_test_support AND TARGET quelor_chain_test_support AND TARGET quelor_client)
  quelor_add_test(e2e_verify_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_verify_service_test.cpp
    LIBS quelor_test_support quelor_chain_test_support quelor_client
    PROPERTIES RESOURCE_LOCK quelor_pki_rev_ports)
endif()
