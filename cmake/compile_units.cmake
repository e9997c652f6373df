# Programs and libraries of several sources compiled as one unit each: the headers their sources
# share (the standard library, JSON, CLI11, GoogleTest) are read once and their templates
# instantiated once, which takes two fifths off compiling the simulator, the libraries and the
# tools (measured: 188 s of processor time one source at a time, 115 s as units).
#
# A unit names its sources relative to its target's folder, not by absolute paths as CMake's own
# unity builds do, so that ccache serves another clone. Its sources share one scope: their
# file-local names must differ, and a class outside an anonymous namespace cannot hold a member
# of a type inside one. The units and their sources are listed in compile_units.json in the build
# folder, where the lint finds each source's compile command.

# The programs and libraries defined in DIRECTORY and the folders below it, into OUT.
function(built_targets directory out)
  set(found)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    built_targets(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(compile_as_one_unit target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources source_count)
  if(source_count LESS 2)
    return()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unit ${binary_dir}/${target}_unit.cpp)
  set(unit_text)
  set(members)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    list(APPEND members "\"${source}\"")
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${source_dir})
    string(APPEND unit_text "#include \"${source}\"\n")
  endforeach()
  # Written only when it changes, so that configuring again rebuilds nothing.
  file(CONFIGURE OUTPUT ${unit} CONTENT "${unit_text}" @ONLY)
  set_target_properties(${target} PROPERTIES SOURCES ${unit})
  target_include_directories(${target} BEFORE PRIVATE ${source_dir})
  list(JOIN members ", " members)
  set_property(GLOBAL APPEND PROPERTY COMPILE_UNITS "\"${unit}\": [${members}]")
endfunction()

# compile_units.json: each unit's path and the paths of its sources.
function(write_compile_units)
  get_property(units GLOBAL PROPERTY COMPILE_UNITS)
  list(JOIN units ",\n  " units)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/compile_units.json CONTENT "{\n  ${units}\n}\n" @ONLY)
endfunction()
