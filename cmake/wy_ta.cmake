# wy_ta(<name> UUID <uuid> SOURCES <files...>
#       [VERSION n (1)] [TYPE n] [FLAGS n] [DRIVER_ID n] [BUF_SIZE n] [RPMB_SIZE n]
#       [LOG_TAG text] [CAP_MASK n] [ROM_NAME name] [LIBS <libs...>]
#       [SIGN [CERT name] [COUNTER n] [PROTOCOL 1|2] [ENCRYPT [KEY_BITS 128|192|256]]
#             [TA_ROOT vendor|system]])
#
# Builds a TA image: a host ELF shared object that links libwYkta (which
# supplies its process entry main) and exports the TA's entry points and
# its manifest _ta_cfg, a Ta_cfg record generated from the arguments
# (UUID in the dashed form; VERSION 2 gives the 88-byte record with
# CAP_MASK, any other the 80-byte one; LOG_TAG defaults to the name, at most
# 16 characters). After the link, wy_ta_manifest gives the image the
# program header of type 0x60000014 (L4_AUX) over that record. The image is
# placed in the ROM directory as rom/<ROM_NAME> (default: the name).
#
# SIGN: after the manifest step the signing tool (wy_ta_sign sign) writes
# the signed image <32 lower-case hex digits>.ta into the build's
# normal-world tree, WY_NW_DIR/<TA_ROOT>/pqs/ta (TA_ROOT vendor by default),
# which tests and the main job copy under the normal world's root: signed
# with the PKI's certificate CERT (key_custom0), anti-rollback counter
# COUNTER (0), verify protocol PROTOCOL (2: the type digest of the UUID; 1:
# of the TA's name), and with ENCRYPT its body enciphered under a fresh
# content key of KEY_BITS (128). The security manager launches only such
# images; the unsigned image stays in the ROM directory, where nothing but
# the loader's three built-in test TAs is ever launched from.
#
# The same file serves the tree and the installed TA kit (find_package(wytee),
# wyteeConfig.cmake): WY_TA_RUNTIME names the TA runtime library target,
# WY_TA_MANIFEST_TOOL the manifest tool, WY_ROM_DIR the directory of the
# images; WY_TA_SIGN_TOOL the signing tool and WY_TA_PKI its PKI (a kit has
# neither unless its user names them).
set(WY_TA_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/ta_manifest.cc.in)
if(NOT DEFINED WY_TA_RUNTIME)
  set(WY_TA_RUNTIME libwYkta)
endif()
if(NOT DEFINED WY_TA_MANIFEST_TOOL)
  set(WY_TA_MANIFEST_TOOL wy_ta_manifest)
endif()
if(NOT DEFINED WY_TA_SIGN_TOOL)
  set(WY_TA_SIGN_TOOL wy_ta_sign)
endif()
if(NOT DEFINED WY_NW_DIR)
  set(WY_NW_DIR ${CMAKE_BINARY_DIR}/nw)
endif()

function(wy_ta name)
  cmake_parse_arguments(T "SIGN;ENCRYPT"
    "UUID;VERSION;TYPE;FLAGS;DRIVER_ID;BUF_SIZE;RPMB_SIZE;LOG_TAG;CAP_MASK;ROM_NAME;CERT;COUNTER;PROTOCOL;KEY_BITS;TA_ROOT"
    "SOURCES;LIBS" ${ARGN})
  foreach(v TYPE FLAGS DRIVER_ID BUF_SIZE RPMB_SIZE CAP_MASK)
    if(NOT DEFINED T_${v})
      set(T_${v} 0)
    endif()
  endforeach()
  if(NOT DEFINED T_VERSION)
    set(T_VERSION 1)
  endif()
  if(NOT T_LOG_TAG)
    set(T_LOG_TAG ${name})
  endif()
  if(NOT T_ROM_NAME)
    set(T_ROM_NAME ${name})
  endif()

  set(h "[0-9a-fA-F]")
  string(REGEX MATCH "^(${h}${h}${h}${h}${h}${h}${h}${h})-(${h}${h}${h}${h})-(${h}${h}${h}${h})-(${h}${h}${h}${h})-(${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h})$"
         ok "${T_UUID}")
  if(NOT ok)
    message(FATAL_ERROR "wy_ta(${name}): UUID '${T_UUID}' is not of the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")
  endif()
  # The 32 lower-case hex digits that name the signed image.
  string(TOLOWER "${CMAKE_MATCH_1}${CMAKE_MATCH_2}${CMAKE_MATCH_3}${CMAKE_MATCH_4}${CMAKE_MATCH_5}" TA_HEX)
  set(TA_TIME_LOW 0x${CMAKE_MATCH_1})
  set(TA_TIME_MID 0x${CMAKE_MATCH_2})
  set(TA_TIME_HI 0x${CMAKE_MATCH_3})
  string(REGEX REPLACE "(..)" "0x\\1, " TA_CLOCK_SEQ_NODE "${CMAKE_MATCH_4}${CMAKE_MATCH_5}")

  string(LENGTH "${T_LOG_TAG}" tag_len)
  if(tag_len GREATER 16)
    message(FATAL_ERROR "wy_ta(${name}): LOG_TAG '${T_LOG_TAG}' is longer than 16 characters")
  endif()
  string(HEX "${T_LOG_TAG}" tag_hex)
  string(REGEX REPLACE "(..)" "0x\\1, " TA_LOG_TAG_BYTES "${tag_hex}")

  if(T_VERSION EQUAL 2)
    set(TA_CFG_LENGTH 88)
  else()
    set(TA_CFG_LENGTH 80)
  endif()
  set(TA_NAME ${name})
  set(TA_CFG_VERSION ${T_VERSION})
  set(TA_TYPE ${T_TYPE})
  set(TA_FLAGS ${T_FLAGS})
  set(TA_DRIVER_ID ${T_DRIVER_ID})
  set(TA_BUF_SIZE ${T_BUF_SIZE})
  set(TA_RPMB_SIZE ${T_RPMB_SIZE})
  set(TA_CAP_MASK ${T_CAP_MASK})
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${name}_manifest.cc)
  configure_file(${WY_TA_TEMPLATE} ${manifest} @ONLY)

  add_library(${name} MODULE ${T_SOURCES} ${manifest})
  target_link_libraries(${name} PRIVATE ${WY_TA_RUNTIME} ${T_LIBS})
  target_compile_features(${name} PRIVATE cxx_std_17)
  # The image needs libwYkta even when its own code calls nothing of it:
  # main comes from there.
  target_link_options(${name} PRIVATE "LINKER:--no-as-needed")
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${T_ROM_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${WY_ROM_DIR})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${WY_TA_MANIFEST_TOOL} $<TARGET_FILE:${name}>
    COMMENT "Adding the manifest program header to rom/${T_ROM_NAME}"
    VERBATIM)
  if(T_SIGN)
    _wy_ta_sign(${name})
  endif()
endfunction()

# The signing step of wy_ta(... SIGN ...); reads the T_* and TA_* variables
# of its caller.
macro(_wy_ta_sign name)
  if(NOT WY_TA_SIGN_TOOL OR NOT WY_TA_PKI)
    message(FATAL_ERROR "wy_ta(${name} SIGN): no signing tool (WY_TA_SIGN_TOOL) or PKI (WY_TA_PKI)")
  endif()
  if(NOT T_CERT)
    set(T_CERT key_custom0)
  endif()
  if(NOT DEFINED T_COUNTER)
    set(T_COUNTER 0)
  endif()
  if(NOT T_PROTOCOL)
    set(T_PROTOCOL 2)
  endif()
  if(NOT T_TA_ROOT)
    set(T_TA_ROOT vendor)
  endif()
  if(NOT T_TA_ROOT MATCHES "^(vendor|system)$")
    message(FATAL_ERROR "wy_ta(${name}): TA_ROOT '${T_TA_ROOT}' is not vendor or system")
  endif()
  set(sign_args --pki ${WY_TA_PKI} --cert ${T_CERT} --counter ${T_COUNTER} --protocol ${T_PROTOCOL}
                --name ${name})
  if(T_ENCRYPT)
    if(NOT T_KEY_BITS)
      set(T_KEY_BITS 128)
    endif()
    list(APPEND sign_args --encrypt --key-bits ${T_KEY_BITS})
    if(WY_TA_UNWRAP_PUB_FILE)
      list(APPEND sign_args --unwrap-key ${WY_TA_UNWRAP_PUB_FILE})
    endif()
  endif()
  set(signed_dir ${WY_NW_DIR}/${T_TA_ROOT}/pqs/ta)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${signed_dir}
    COMMAND ${WY_TA_SIGN_TOOL} sign ${sign_args} $<TARGET_FILE:${name}> ${signed_dir}/${TA_HEX}.ta
    COMMENT "Signing ${name} into nw/${T_TA_ROOT}/pqs/ta/${TA_HEX}.ta"
    VERBATIM)
  foreach(dep ${WY_TA_SIGN_TOOL} wy_ta_pki)
    if(TARGET ${dep})
      add_dependencies(${name} ${dep})
    endif()
  endforeach()
endmacro()
