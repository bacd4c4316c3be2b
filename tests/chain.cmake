# Revocation service, chain engine, revocation store file, and the revocation
# and chain checks. The fixtures are tests/data/pki-rev; tests that serve the
# loopback ports named in its certificates hold one lock so that they never
# run at the same time.
add_library(quelor_chain_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/loopback_http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/ocsp_responder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/chain_fixtures.cpp
)
target_link_libraries(quelor_chain_test_support PUBLIC quelor_platform_crypto OpenSSL::Crypto Threads::Threads)
target_compile_definitions(quelor_chain_test_support PRIVATE QUELOR_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")

quelor_add_test(chain_store_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chain_store_file_test.cpp
  LIBS quelor_chain_test_support)
quelor_add_test(chain_revocation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chain_revocation_test.cpp
  LIBS quelor_chain_test_support
  PROPERTIES RESOURCE_LOCK quelor_pki_rev_ports)
quelor_add_test(chain_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chain_engine_test.cpp
  LIBS quelor_chain_test_support
  PROPERTIES RESOURCE_LOCK quelor_pki_rev_ports)
quelor_add_test(chain_check_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chain_check_test.cpp
  LIBS quelor_verify quelor_chain_test_support
  PROPERTIES RESOURCE_LOCK quelor_pki_rev_ports)
