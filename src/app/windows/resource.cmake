# vireon_windows_resource(<out-var>): configures the Windows resource script
# from the project version and the committed icon, into the build tree, and
# sets <out-var> to its path. Needs no image tools and no Windows toolchain.
include_guard(GLOBAL)

function(vireon_windows_resource out_var)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/windows)
  set(_vireon_windows_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(ico ${_vireon_windows_dir}/vireon.ico)

  # The icon file: a 6-byte directory, one 16-byte entry, then the image.
  file(READ ${ico} header LIMIT 22 HEX)
  string(SUBSTRING "${header}" 12 2 width)
  string(SUBSTRING "${header}" 14 2 height)
  string(SUBSTRING "${header}" 24 4 bits_le)
  string(SUBSTRING "${header}" 28 8 bytes_le)
  # Little-endian hex to numbers.
  string(REGEX REPLACE "(..)(..)" "\\2\\1" bits_hex "${bits_le}")
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" bytes_hex "${bytes_le}")
  math(EXPR _vireon_icon_bits "0x${bits_hex}")
  math(EXPR _vireon_icon_bytes "0x${bytes_hex}")
  # Width and height as the group entry's first two bytes, then colour count
  # and a reserved byte, both 0.
  math(EXPR w "0x${width}" OUTPUT_FORMAT DECIMAL)
  math(EXPR h "0x${height}" OUTPUT_FORMAT DECIMAL)
  math(EXPR w_oct_hi "${w} / 64")
  math(EXPR w_oct_mid "(${w} / 8) % 8")
  math(EXPR w_oct_lo "${w} % 8")
  math(EXPR h_oct_hi "${h} / 64")
  math(EXPR h_oct_mid "(${h} / 8) % 8")
  math(EXPR h_oct_lo "${h} % 8")
  set(_vireon_icon_wh "\\${w_oct_hi}${w_oct_mid}${w_oct_lo}\\${h_oct_hi}${h_oct_mid}${h_oct_lo}\\000\\000")

  # The image as 16-bit little-endian words, sixteen to a line.
  file(READ ${ico} image OFFSET 22 HEX)
  string(LENGTH "${image}" image_len)
  math(EXPR image_bytes "${image_len} / 2")
  if(NOT image_bytes EQUAL _vireon_icon_bytes)
    message(FATAL_ERROR "${ico}: ${image_bytes} bytes of image, the entry says ${_vireon_icon_bytes}")
  endif()
  string(REGEX REPLACE "(..)(..)" "0x\\2\\1," words "${image}")
  set(w16 "0x[0-9a-f]+,")
  string(REPEAT "${w16}" 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" words "${words}")
  string(REGEX REPLACE ",\n?$" "\n" words "${words}")
  file(CONFIGURE OUTPUT ${out_dir}/vireon_icon_image.rc CONTENT "${words}")

  set(_vireon_patch ${PROJECT_VERSION_PATCH})
  if(_vireon_patch STREQUAL "")
    set(_vireon_patch 0)
  endif()
  configure_file(${_vireon_windows_dir}/vireon.rc.in ${out_dir}/vireon.rc @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ico})
  set(${out_var} ${out_dir}/vireon.rc PARENT_SCOPE)
endfunction()
