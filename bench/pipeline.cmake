# Whole verifications per second through the real service, against the same
# OpenSSL work in one process and against one openssl process per
# verification; a plain executable that prints its figures.
if(TARGET quelor_test_support AND TARGET quelor_chain_test_support AND TARGET quelor_client AND TARGET quelor-service)
  add_executable(pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp)
  target_link_libraries(pipeline_bench PRIVATE quelor_test_support quelor_chain_test_support quelor_client quelor_verify
    OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(pipeline_bench PRIVATE QUELOR_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  add_dependencies(pipeline_bench quelor-service)
endif()
