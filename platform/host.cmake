# Service control and the event log.
add_library(quelor_platform_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/event_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_control.cpp)
target_link_libraries(quelor_platform_host PUBLIC quelor_platform_base)

# The TCP server: listener and a thread per connection.
add_library(quelor_platform_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tcp_server.cpp)
target_link_libraries(quelor_platform_net PUBLIC quelor_platform_base Threads::Threads)
