# The codec CPU's program is a build input: MCP100_FIRMWARE names the image
# (24,516 bytes) delivered with the chip. Without it a placeholder of the
# same size is generated: it loads and starts like the real one on the shim
# but carries no program.
set(MCP100_FIRMWARE "" CACHE FILEPATH "MCP100 codec CPU firmware image (24516 bytes)")
set(MCP100_FIRMWARE_SIZE 24516)

function(mcp100_firmware_header out)
  if(MCP100_FIRMWARE)
    file(SIZE ${MCP100_FIRMWARE} size)
    if(NOT size EQUAL MCP100_FIRMWARE_SIZE)
      message(FATAL_ERROR "MCP100_FIRMWARE is ${size} bytes, not ${MCP100_FIRMWARE_SIZE}")
    endif()
    file(READ ${MCP100_FIRMWARE} hex HEX)
    set(origin "${MCP100_FIRMWARE}")
  else()
    # A recognisable head, then a counting pattern.
    set(hex "504c414345484f4c444552")
    string(LENGTH "${hex}" len)
    math(EXPR have "${len} / 2")
    set(block "")
    foreach(i RANGE 0 255)
      math(EXPR b "${i}" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${b}" 2 -1 b)
      string(LENGTH "${b}" bl)
      if(bl EQUAL 1)
        set(b "0${b}")
      endif()
      string(APPEND block "${b}")
    endforeach()
    math(EXPR need "${MCP100_FIRMWARE_SIZE} - ${have}")
    math(EXPR blocks "${need} / 256")
    math(EXPR rest "(${need} % 256) * 2")
    string(REPEAT "${block}" ${blocks} body)
    string(SUBSTRING "${block}" 0 ${rest} tail)
    string(APPEND hex "${body}${tail}")
    set(origin "generated placeholder")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE ${out}.tmp
       "/* MCP100 codec CPU program: ${origin}. Generated at configure time. */\n"
       "#define INTERCPU_CODE_SIZE ${MCP100_FIRMWARE_SIZE}\n"
       "static const unsigned char InterCPUcode[INTERCPU_CODE_SIZE] = {\n    ${bytes}\n};\n")
  configure_file(${out}.tmp ${out} COPYONLY)
endfunction()
