# The storage server's RPMB code and TA image crypto, part of wYsst_core:
# the frame layer and range allocator, the client regions with their block
# ciphers, the installed-image encryption and operations 19 to 29.
target_sources(wYsst_core PRIVATE
  src/rpmb_crypt.cc
  src/rpmb_frame.cc
  src/rpmb_region.cc
  src/sst_client_ops_rpmb.cc
  src/sst_image_crypto.cc
  src/tee_mm.cc)
# UUIDs (32 hex digits each) of the clients besides the security manager
# that may install TA images with SST_CRYPTO_ENCRYPT and SST_CRYPTO_DEL.
set(WY_SST_IMAGE_INSTALLERS "" CACHE STRING "UUIDs that may install TA images in the storage server")
set_property(SOURCE src/sst_image_crypto.cc APPEND PROPERTY COMPILE_DEFINITIONS
             WY_SST_IMAGE_INSTALLERS="${WY_SST_IMAGE_INSTALLERS}")

# The frame layer, the regions, the image crypto and operations 19 to 29
# against the normal world in this process (its agent behind a scripted
# "wygate_vfs"); for the operations the test is the client, with the TA
# runtime's service thread as its "ta_service".
set(kta ${CMAKE_SOURCE_DIR}/l4/pkg/wYktaLoader/libwYkta)
wy_test(wYsst_rpmb_test
  SOURCES tests/tee_mm_test.cc tests/rpmb_crypt_test.cc tests/rpmb_frame_test.cc
          tests/rpmb_region_test.cc tests/sst_image_crypto_test.cc tests/sst_ops_test.cc
  LIBS wYsst_core wYktaService nw_standin kern_testlib ${MBEDCRYPTO_LIBRARY})
target_include_directories(wYsst_rpmb_test PRIVATE tests ${MBEDTLS_INCLUDE_DIR}
  ${CMAKE_SOURCE_DIR}/platform/normal_world/tests ${CMAKE_SOURCE_DIR}/l4/pkg/wYgate/libwYgate/tests
  ${CMAKE_SOURCE_DIR}/l4/pkg/wYgate/include ${kta}/include)
add_dependencies(wYsst_rpmb_test wYmap)
