# The host key set of the eSE's secure channel (SCP_X): a P-256 key pair.
# The card model trusts its public point (se_host_key_public.h, target
# se_host_key_public); the test TA and the tests that play it hold the
# whole pair (se_host_key_private.h, target se_host_key_private). A build
# setting; by default the build makes a key pair of its own, which never
# leaves the build tree. A target that includes either header also needs
# add_dependencies(<target> se_host_key).
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(WY_SE_HOST_KEY "" CACHE FILEPATH
    "PEM file of the P-256 host key of the eSE secure channel (empty: one made at build time)")
set(se_key_dir ${CMAKE_BINARY_DIR}/generated/se_host_key)
if(WY_SE_HOST_KEY)
  set(se_key_pem ${WY_SE_HOST_KEY})
else()
  set(se_key_pem ${se_key_dir}/host_key.pem)
  add_custom_command(
    OUTPUT ${se_key_pem}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${se_key_dir}
    COMMAND ${OPENSSL_PROGRAM} ecparam -name prime256v1 -genkey -noout -out ${se_key_pem}
    COMMENT "Making the test host key of the eSE secure channel")
endif()
set(se_key_headers ${se_key_dir}/public/se_host_key_public.h ${se_key_dir}/private/se_host_key_private.h)
add_custom_command(
  OUTPUT ${se_key_headers}
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${OPENSSL_PROGRAM} -DPEM=${se_key_pem} -DOUT=${se_key_dir}
          -P ${CMAKE_CURRENT_LIST_DIR}/se_host_key_header.cmake
  DEPENDS ${se_key_pem} ${CMAKE_CURRENT_LIST_DIR}/se_host_key_header.cmake
  COMMENT "Writing the eSE host key headers")
add_custom_target(se_host_key DEPENDS ${se_key_headers})
add_library(se_host_key_public INTERFACE)
target_include_directories(se_host_key_public INTERFACE ${se_key_dir}/public)
add_library(se_host_key_private INTERFACE)
target_include_directories(se_host_key_private INTERFACE ${se_key_dir}/private ${se_key_dir}/public)
