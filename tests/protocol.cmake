# The command session, line rules and framing over scripted connections.
quelor_add_test(protocol_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/protocol_line_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_framing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_session_test.cpp
  LIBS quelor_protocol)

# The same against the real service process, once the test support exists.
if(TARGET quelor_test_support)
  quelor_add_test(protocol_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_service_test.cpp
    LIBS quelor_test_support)
endif()
