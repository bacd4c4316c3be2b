# Base64 decoding throughput of signature texts.
if(benchmark_FOUND)
  add_executable(verify_bench ${CMAKE_CURRENT_LIST_DIR}/verify_bench.cpp)
  target_link_libraries(verify_bench PRIVATE quelor_verify benchmark::benchmark benchmark::benchmark_main)
endif()
