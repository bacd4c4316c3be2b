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

quelor_add_test(service_crc32_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_crc32_test.cpp
  LIBS quelor_service_core)
quelor_add_test(service_command_line_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_command_line_test.cpp
  LIBS quelor_service_core)
quelor_add_test(service_tcp_server_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_tcp_server_test.cpp
  LIBS quelor_platform_net quelor_test_support)
quelor_add_test(service_control_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_control_test.cpp
  LIBS quelor_platform_host)
if(TARGET quelor_service)
  quelor_add_test(service_object_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_object_test.cpp
    LIBS quelor_service quelor_test_support)
  quelor_add_test(service_e2e_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_e2e_test.cpp
    LIBS quelor_test_support)
endif()
