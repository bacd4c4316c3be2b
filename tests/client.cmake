# Client library and tools.
add_library(client_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/client_fake_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_run.cpp)
target_include_directories(client_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_test_support PUBLIC Threads::Threads)

quelor_add_test(client_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_protocol_test.cpp
  LIBS quelor_client client_test_support)

quelor_add_test(client_tools_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_tools_test.cpp
  LIBS client_test_support)
add_dependencies(client_tools_test quelor-sign quelor-verify)

# Against the real service, once its test support is part of the build.
if(TARGET quelor_test_support)
  quelor_add_test(client_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_service_test.cpp
    LIBS quelor_client quelor_test_support client_test_support)
  add_dependencies(client_service_test quelor-service quelor-verify)
endif()
