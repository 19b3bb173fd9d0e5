# Turns the export list (one "name | return type | arguments" line per
# function; '#' starts a comment) into the linker's version script.
file(STRINGS ${LIST} lines)
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^([A-Za-z0-9_]+).*$" "\\1" name "${line}")
  string(APPEND names "    ${name};\n")
endforeach()
file(WRITE ${OUT} "{\n  global:\n${names}  local:\n    *;\n};\n")
