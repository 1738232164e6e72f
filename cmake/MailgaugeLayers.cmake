# The layers, enforced by the compiler rather than by habit.
#
# mailgauge_headers(<target> <folder under src>) gives a library an include
# root of its own that holds one symbolic link, named like the folder, to the
# folder. A target therefore sees its own headers and those of the targets it
# links (PUBLIC links pass theirs on), and nothing else: a platform target
# cannot reach src/<module>, and a module that includes another module's header
# without linking it does not compile.
function(mailgauge_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(link ${root}/${folder})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
  endif()
  # A header's call sites read as the tree names it (src/...), not by the
  # root it was found through, wherever the build directory lies; ccache hands
  # the compiler the root relative to the build directory.
  file(RELATIVE_PATH root_from_build ${CMAKE_BINARY_DIR} ${root})
  set(maps -ffile-prefix-map=${root}/=src/ -ffile-prefix-map=${root_from_build}/=src/)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
    target_compile_options(${target} INTERFACE ${maps})
  else()
    target_include_directories(${target} PUBLIC ${root})
    target_compile_options(${target} PUBLIC ${maps})
  endif()
endfunction()

# The one way around the include roots is a path relative to the including
# file. Refuse "#include "../..."" in src/, and in src/platform any quoted
# include that is not a platform header or a file of the same folder.
function(mailgauge_check_includes)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h
       ${PROJECT_SOURCE_DIR}/src/*.cpp)
  set(bad "")
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(header MATCHES "\\.\\./")
        list(APPEND bad "${rel}: \"${header}\" (a relative path around the layers)")
      elseif(rel MATCHES "^src/platform/" AND header MATCHES "/" AND NOT header MATCHES "^platform/")
        list(APPEND bad "${rel}: \"${header}\" (platform code includes only platform headers)")
      endif()
    endforeach()
  endforeach()
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "Includes that cross the layers:\n  ${text}\nSee CONTRIBUTING.md.")
  endif()
endfunction()
