# The verification request (DATA) and the error report of a failed
# verification, added to quelor_protocol.
target_sources(quelor_protocol PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error_report.cpp
)
if(TARGET quelor_verify)
  target_link_libraries(quelor_protocol PUBLIC quelor_verify)
endif()
