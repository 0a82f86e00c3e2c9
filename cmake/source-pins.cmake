# The headers that scripts/setup and scripts/setup-windows stage from Debian's source packages
# have to be of the versions pinned in scripts/source-pins: a header of another version left in
# a build folder is refused here, with its remedy, rather than by the compiler much later.
include_guard(GLOBAL)

set(KESTRUNE_SOURCE_PINS "${CMAKE_CURRENT_LIST_DIR}/../scripts/source-pins")

# kestrune_check_pinned(<package> <header> <macro> <setup script>): the header's
# `#define <macro> "x.y.z"` names the upstream version of the package's pin.
function(kestrune_check_pinned package header macro setup)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${KESTRUNE_SOURCE_PINS}" "${header}")
  file(STRINGS "${KESTRUNE_SOURCE_PINS}" _pins REGEX "^${package}[ \t]")
  if(NOT _pins)
    message(FATAL_ERROR "${KESTRUNE_SOURCE_PINS} has no pinned version of ${package}")
  endif()
  list(GET _pins 0 _pin)
  string(REGEX REPLACE "^[^ \t]+[ \t]+([^ \t]+).*" "\\1" _version "${_pin}")
  # The upstream version: no epoch, no Debian revision, no repacking suffix (+ds).
  string(REGEX REPLACE "^[0-9]+:" "" _upstream "${_version}")
  string(REGEX REPLACE "-[^-]*$" "" _upstream "${_upstream}")
  string(REGEX REPLACE "[+~].*$" "" _upstream "${_upstream}")
  file(STRINGS "${header}" _define REGEX "^#[ \t]*define[ \t]+${macro}[ \t]+\"")
  string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" _have "${_define}")
  if(NOT _have STREQUAL _upstream)
    message(FATAL_ERROR "${header} is ${package} ${_have}, not the ${_version} pinned in "
      "scripts/source-pins: run ${setup} again")
  endif()
endfunction()
