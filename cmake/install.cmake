# Installation, the CMake package, the pkg-config file and the Debian package.
include(CMakePackageConfigHelpers)

if(WIN32)
  # Windows finds the DLLs that a DLL imports beside the program, so the
  # plug-in, the platform DLLs and the tools share bin/.
  set(QW_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
  set(QW_PLUGIN_INSTALL_PATH ${QW_PLUGIN_INSTALL_DIR}/qw_tcp_source.dll)
else()
  set(QW_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/qw_tcp_source)
  set(QW_PLUGIN_INSTALL_PATH ${QW_PLUGIN_INSTALL_DIR}/qw_tcp_source.so)
endif()

# Relocatable: the plug-in finds the platform libraries one folder up, the
# tools find them in ../lib.
set_target_properties(qw_tcp_source PROPERTIES INSTALL_RPATH "$ORIGIN/..")
set_target_properties(qwlog_shipped qelm PROPERTIES INSTALL_RPATH "$ORIGIN")

# What a host builds against: the host-facing headers and the logging and
# clock library, the build without the tests' clock hook (its file and
# link name are qwlog's; the build tree's qwlog, which the tests use, has
# the hook).
set_target_properties(qwlog_shipped PROPERTIES EXPORT_NAME qwlog)
install(TARGETS qwlog_shipped qw_tcp_source_headers EXPORT QwTcpSourceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set_target_properties(qw_tcp_source_headers PROPERTIES EXPORT_NAME headers)
# The system-service library is the plug-in's own: its runtime file only, no
# header, no link name, no target in the CMake package.
if(WIN32)
  install(FILES $<TARGET_FILE:qelm> DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS qelm LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
endif()
install(TARGETS qw_tcp_source LIBRARY DESTINATION ${QW_PLUGIN_INSTALL_DIR})
install(FILES
  plugin/include/qw_tcp_source/status_codes.h
  plugin/include/qw_tcp_source/media_packet.h
  plugin/include/qw_tcp_source/source_filter.h
  plugin/include/qw_tcp_source/filter_exports.h
  plugin/include/qw_tcp_source/plugin_host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qw_tcp_source)
# The logging library's headers: all of platform/include/ (the
# system-service library's are in platform/internal/, never installed).
install(DIRECTORY platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qw_tcp_source)

foreach(tool qw-stream-receiver qw-stream-feeder)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(QW_MAN_PAGES)
  install(FILES ${QW_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# All documentation in one folder named after the package, as Debian policy
# wants it (/usr/share/doc/<package>): the copyright file and changelog, and
# beside them the documentation in the layout of the source tree, so that
# its links work in both: README.md, docs/, examples/minimal_host and the
# receiver tool's sources, which the host guide points to as a complete host.
set(QW_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/qw-tcp-source)
file(GLOB QW_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES README.md DESTINATION ${QW_DOC_DIR})
install(FILES ${QW_DOCS} DESTINATION ${QW_DOC_DIR}/docs)
install(DIRECTORY examples/minimal_host DESTINATION ${QW_DOC_DIR}/examples)
install(DIRECTORY tools/stream_receiver tools/common DESTINATION ${QW_DOC_DIR}/tools
  FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp")

set(QW_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QwTcpSource)
install(EXPORT QwTcpSourceTargets NAMESPACE QwTcpSource:: DESTINATION ${QW_CMAKE_DIR})
configure_package_config_file(cmake/QwTcpSourceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QwTcpSourceConfig.cmake
  INSTALL_DESTINATION ${QW_CMAKE_DIR}
  PATH_VARS QW_PLUGIN_INSTALL_PATH)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QwTcpSourceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QwTcpSourceConfig.cmake
  ${PROJECT_BINARY_DIR}/QwTcpSourceConfigVersion.cmake DESTINATION ${QW_CMAKE_DIR})
# The pkg-config file finds its prefix from where it lies, so that a prefix
# chosen at install time (cmake --install --prefix) is right too.
file(RELATIVE_PATH QW_PC_UP /qwroot/${CMAKE_INSTALL_LIBDIR}/pkgconfig /qwroot)
string(REGEX REPLACE "/$" "" QW_PC_UP "${QW_PC_UP}")
set(QW_PC_PREFIX "\${pcfiledir}/${QW_PC_UP}")
configure_file(cmake/qw-tcp-source.pc.in ${PROJECT_BINARY_DIR}/qw-tcp-source.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qw-tcp-source.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian policy: the copyright file and the changelog (compressed with
# gzip -9n) in /usr/share/doc/<package>.
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
configure_file(cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${QW_DOC_DIR})

set(CPACK_PACKAGE_NAME qw-tcp-source)
set(CPACK_PACKAGE_VENDOR "${QW_MAINTAINER_NAME}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP source filter plug-in for media-stream players")
set(CPACK_PACKAGE_DESCRIPTION "A plug-in library for media-stream player hosts that receives one media
stream over one TCP connection, as client or server: '$'-interleaved frames,
RFC 4571 length-prefixed RTP or a raw MPEG program stream, resynchronised
after corrupt data, with reconnection, a send path and the receive bit rate.
Also a GStreamer source element hosting it, and the tools qw-stream-feeder
and qw-stream-receiver.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  # A ZIP of the install tree: DLLs, import library, headers, tools, docs.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_STRIP_FILES ON)  # the debug information stays in the build tree
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QW_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(NOT WIN32)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The ldconfig trigger updates the linker cache. CPack also writes a
  # postinst and a postrm that call ldconfig for any package with libraries
  # in /usr/lib; the postrm would keep a removed package in dpkg's
  # config-files state, so the package is rebuilt without them.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/drop-ldconfig-scripts.cmake)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
