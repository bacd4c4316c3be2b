# Test support shared by every end-to-end test: the service as a child
# process, free ports and a blocking loopback client.
add_library(quelor_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/support/service_process.cpp)
target_compile_definitions(quelor_test_support PUBLIC
  QUELOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(quelor_test_support PUBLIC Threads::Threads)
# Linking the support builds the service it starts.
if(TARGET quelor-service)
  add_dependencies(quelor_test_support quelor-service)
endif()
