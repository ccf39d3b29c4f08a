# The release package: a ZIP with the exe, the README and their checksums.
set(release_sums ${CMAKE_BINARY_DIR}/SHA256SUMS)
# Rewritten whenever the exe or the README changes.
add_custom_command(OUTPUT ${release_sums}
  DEPENDS activation-status ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_SOURCE_DIR}/cmake/write-sha256sums.cmake
  COMMAND ${CMAKE_COMMAND} -DOUT=${release_sums}
          "-DFILES=$<TARGET_FILE:activation-status>$<SEMICOLON>${PROJECT_SOURCE_DIR}/README.md"
          -P ${PROJECT_SOURCE_DIR}/cmake/write-sha256sums.cmake
  COMMENT "Writing SHA256SUMS"
  VERBATIM)
add_custom_target(release_sums ALL DEPENDS ${release_sums})

install(TARGETS activation-status RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${release_sums} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME activation-status)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_SYSTEM_NAME win64)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
