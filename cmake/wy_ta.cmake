# wy_ta(<name> UUID <uuid> SOURCES <files...>
#       [VERSION n (1)] [TYPE n] [FLAGS n] [DRIVER_ID n] [BUF_SIZE n] [RPMB_SIZE n]
#       [LOG_TAG text] [CAP_MASK n] [ROM_NAME name] [LIBS <libs...>])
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
# The same file serves the tree and the installed TA kit (find_package(wytee),
# wyteeConfig.cmake): WY_TA_RUNTIME names the TA runtime library target,
# WY_TA_MANIFEST_TOOL the manifest tool, WY_ROM_DIR the directory of the
# images.
set(WY_TA_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/ta_manifest.cc.in)
if(NOT DEFINED WY_TA_RUNTIME)
  set(WY_TA_RUNTIME libwYkta)
endif()
if(NOT DEFINED WY_TA_MANIFEST_TOOL)
  set(WY_TA_MANIFEST_TOOL wy_ta_manifest)
endif()

function(wy_ta name)
  cmake_parse_arguments(T ""
    "UUID;VERSION;TYPE;FLAGS;DRIVER_ID;BUF_SIZE;RPMB_SIZE;LOG_TAG;CAP_MASK;ROM_NAME"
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
endfunction()
