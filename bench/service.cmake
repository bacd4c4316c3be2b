# Sessions per second and memory with idle connections, against the real
# service (started through the test support).
if(TARGET quelor_test_support AND TARGET quelor-service)
  add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
  target_link_libraries(service_bench PRIVATE quelor_test_support)
endif()
