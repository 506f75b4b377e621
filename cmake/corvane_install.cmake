# `cmake --install`: the shared library, the C header, a CMake package (find_package(corvane) gives
# corvane::corvane) and a pkg-config file. Both package files find the install from their own
# place, so the tree may be installed under any prefix and moved.
include(CMakePackageConfigHelpers)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)

install(TARGETS corvane_shared EXPORT corvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT corvaneTargets NAMESPACE corvane:: FILE corvaneTargets.cmake DESTINATION ${CORVANE_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/corvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/corvaneConfig.cmake INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
# 0.x releases keep their interface within a minor version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/corvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/corvaneConfig.cmake ${CMAKE_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${CORVANE_CMAKE_DIR})

# The pkg-config file names its prefix relative to its own folder.
file(RELATIVE_PATH CORVANE_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" CORVANE_PC_UP "${CORVANE_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane.pc.in ${CMAKE_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/corvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
