# One set of warnings for every target of ours, through one interface target. KWELVOX_WERROR
# (./test.sh turns it on) makes them errors, so a warning cannot land.
option(KWELVOX_WERROR "Treat compiler warnings as errors" OFF)

add_library(kwelvox_warnings INTERFACE)
target_compile_options(kwelvox_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  -Wmissing-declarations -Wundef
  $<$<BOOL:${KWELVOX_WERROR}>:-Werror>)

# Links kwelvox_warnings into every target built from `dir` and the folders below it, ours only:
# a library built from outside sources (GoogleTest in the cross build) keeps its own warnings.
function(kwelvox_warn_everywhere dir)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE ours)
  if(NOT ours)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${target} PRIVATE kwelvox_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kwelvox_warn_everywhere(${subdir})
  endforeach()
endfunction()
