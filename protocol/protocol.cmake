# The command session of one connection: buffered line and exact reads, the
# field transfer and reply framing, and the DATA request.
add_library(quelor_protocol STATIC
  ${CMAKE_CURRENT_LIST_DIR}/line_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
)
target_link_libraries(quelor_protocol PUBLIC quelor_platform_base)
