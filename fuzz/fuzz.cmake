# libFuzzer targets for the line reader and the field transfer reader.
# Configure with CC=clang CXX=clang++ -DQUELOR_BUILD_FUZZ=ON; each target also
# gets a short smoke run under CTest.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "The fuzz targets need clang; configure with CXX=clang++. Skipped.")
  return()
endif()

foreach(target line_reader_fuzz transfer_fuzz)
  add_executable(${target}
    ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp
    ${CMAKE_SOURCE_DIR}/protocol/line_reader.cpp
    ${CMAKE_SOURCE_DIR}/protocol/framing.cpp)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE quelor_platform_base)
  if(QUELOR_BUILD_TESTS)
    add_test(NAME ${target}_smoke COMMAND ${target} -runs=20000 -max_len=40000)
  endif()
endforeach()
