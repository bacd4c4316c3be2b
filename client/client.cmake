# Client library, signing library and the two command-line tools.
add_library(quelor_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/quelor_client.cpp)
target_include_directories(quelor_client PUBLIC ${CMAKE_SOURCE_DIR})

add_library(quelor_signer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/signer.cpp)
target_include_directories(quelor_signer PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quelor_signer PUBLIC OpenSSL::Crypto)

add_library(quelor_client_tools STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tool_support.cpp)
target_include_directories(quelor_client_tools PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(quelor-verify ${CMAKE_CURRENT_LIST_DIR}/quelor_verify_main.cpp)
target_link_libraries(quelor-verify PRIVATE quelor_client quelor_client_tools)

add_executable(quelor-sign ${CMAKE_CURRENT_LIST_DIR}/quelor_sign_main.cpp)
target_link_libraries(quelor-sign PRIVATE quelor_signer quelor_client_tools)
