# The verifier object, Base64 decoding, the signing date and the verification
# pipeline. checks.cmake adds the revocation and chain checks to this library.
add_library(quelor_verify STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cryptography.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signing_date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
)
target_link_libraries(quelor_verify PUBLIC quelor_platform_base quelor_platform_crypto)
