# The service host: executable checksum, command line, the service object
# and the quelor-service executable.
add_library(quelor_service_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crc32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp)
target_link_libraries(quelor_service_core PUBLIC quelor_platform_host quelor_platform_base)

# The service object runs the command session of the protocol layer.
if(TARGET quelor_protocol)
  add_library(quelor_service STATIC ${CMAKE_CURRENT_LIST_DIR}/quelor_service.cpp)
  target_link_libraries(quelor_service PUBLIC quelor_service_core quelor_platform_net quelor_protocol)
  add_executable(quelor-service ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(quelor-service PRIVATE quelor_service)
endif()
