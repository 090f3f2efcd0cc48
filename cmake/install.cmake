# What `cmake --install <build> [--prefix <dir>]` puts where.
#
# The TEE client library for normal-world programs, installed like any
# system library:
#   include/tee_client_api.h, lib/libteec.so.1 (and its links),
#   lib/pkgconfig/teec.pc
# The TA kit, for TAs built outside the tree with find_package(wytee) and
# wy_ta(...):
#   include/wytee/{tee_internal_api.h, tee_uuid.h, ta_cfg.h, wy_log.h}
#   lib/libwYkta.so (the TA runtime), lib/libwYlog.so, lib/libkern.so (the
#   layer both run on), bin/wy_ta_manifest
#   lib/cmake/wytee/{wyteeConfig.cmake, wyteeConfigVersion.cmake,
#                     wy_ta.cmake, ta_manifest.cc.in}
# Installed libraries find each other beside themselves ($ORIGIN).
include(CMakePackageConfigHelpers)

set(WY_KIT_VERSION 1.0.0)
set(WY_KIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wytee)

# --- the client library -------------------------------------------------------
install(TARGETS teec LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES platform/normal_world/include/tee_client_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_BINARY_DIR}/platform/normal_world/teec.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- the TA kit ----------------------------------------------------------------
# The same search path in the build tree, where these libraries lie together
# in lib/ as well: a build path that CMake pads for the installed one gets
# empty entries, and an empty entry makes the dynamic loader look for the
# libraries' own dependencies (the C++ runtime, libm) in the current
# directory of every TEE program.
set_target_properties(kern wYlog libwYkta PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
set_target_properties(wy_ta_manifest PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS kern wYlog libwYkta LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS wy_ta_manifest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
        l4/pkg/wYktaLoader/libwYkta/include/tee_internal_api.h
        l4/pkg/wYktaLoader/include/tee_uuid.h
        l4/pkg/wYktaLoader/include/ta_cfg.h
        l4/pkg/libwYlog/include/wy_log.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wytee)

file(RELATIVE_PATH WY_KIT_CONFIG_TO_PREFIX "/${WY_KIT_CMAKE_DIR}" "/")
configure_file(cmake/wyteeConfig.cmake.in ${CMAKE_BINARY_DIR}/kit/wyteeConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/wyteeConfigVersion.cmake
                                 VERSION ${WY_KIT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kit/wyteeConfig.cmake
              ${CMAKE_BINARY_DIR}/kit/wyteeConfigVersion.cmake
              cmake/wy_ta.cmake cmake/ta_manifest.cc.in
        DESTINATION ${WY_KIT_CMAKE_DIR})
