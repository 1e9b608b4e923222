# Writes OUTPUT, a C++ header holding every .der file of DIR as a constant byte array
# named after the file ("apple-root-ca.der" -> ambrel::data::apple_root_ca_der).
# Run at build time: cmake -DDIR=... -DOUTPUT=... -P embed.cmake
file(GLOB inputs "${DIR}/*.der")
list(SORT inputs)
set(body "")
foreach(input ${inputs})
  get_filename_component(name "${input}" NAME)
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" symbol "${name}")
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
  string(APPEND body "// ${name}\ninline constexpr std::array<std::uint8_t, ${size}> ${symbol} = {\n    ${bytes}\n};\n\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"#pragma once\n// Apple's public certificates as constant DER, generated at build time from ambrel/data/*.der.\n#include <array>\n#include <cstdint>\n\nnamespace ambrel::data {\n\n${body}}  // namespace ambrel::data\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
